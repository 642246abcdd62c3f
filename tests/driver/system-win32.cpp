// run_case's lasting objects under Wine: the prefix's registry, which the
// cases alone use; and its shared folders and file times.

#include "system.hpp"

#include "case.hpp"
#include "errors.hpp"
#include "handle.hpp"
#include "parsers.hpp"
#include "text-win32.hpp"
#include "wine-win32.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace run_case {

namespace {

// The driver's right to save the registry, held only while it does: the
// program inherits the driver's token, and must start with the privileges
// its caller gives it.
class BackupRight {
  public:
    BackupRight()
    {
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token) ==
            0) {
            throw Broken{error_text("cannot open the driver's token")};
        }
        token_ = Handle{token};
        TOKEN_PRIVILEGES wanted{};
        wanted.PrivilegeCount = 1;
        wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        DWORD size = 0;
        // AdjustTokenPrivileges succeeds without the right where the token
        // lacks it, and says so by the last error alone.
        if (LookupPrivilegeValueW(nullptr, L"SeBackupPrivilege", &wanted.Privileges[0].Luid) == 0 ||
            AdjustTokenPrivileges(token_.get(), FALSE, &wanted, sizeof previous_, &previous_,
                                  &size) == 0 ||
            GetLastError() != ERROR_SUCCESS) {
            throw Broken{error_text("cannot take the right to save the registry")};
        }
    }
    BackupRight(const BackupRight &) = delete;
    BackupRight &operator=(const BackupRight &) = delete;
    BackupRight(BackupRight &&) = delete;
    BackupRight &operator=(BackupRight &&) = delete;
    ~BackupRight() { AdjustTokenPrivileges(token_.get(), FALSE, &previous_, 0, nullptr, nullptr); }

  private:
    Handle token_;
    TOKEN_PRIVILEGES previous_{};
};

// All of one root key as the registry itself saves it, one fact a key (its
// time and values). A walk by RegEnumKeyExW and RegEnumValueW asks Wine's
// server once for every key and value: it took 1.5 to 5 s for
// HKEY_LOCAL_MACHINE (8700 keys, 15500 values), twice a case. RegSaveKeyW
// asks once, and takes 20 ms for the same keys and values.
void add_root(Facts &facts, HKEY root, const std::string &name, const fs::path &scratch)
{
    const fs::path file = scratch / ("registry-" + name);
    std::error_code error;
    fs::remove(file, error);
    {
        const BackupRight right;
        const LONG saved = RegSaveKeyW(root, file.wstring().c_str(), nullptr);
        if (saved != ERROR_SUCCESS) {
            throw Broken{"cannot save the registry's " + name + " (error " + std::to_string(saved) +
                         ")"};
        }
    }
    const std::string text = read_file(file);
    fs::remove(file, error);
    // Wine saves a text: a header, then each key as a line "[path] time"
    // followed by the lines of its values. The device tree under
    // HKEY_LOCAL_MACHINE is left out: Wine's plug and play service writes
    // it in its own time after a new prefix starts, as it installs Wine's
    // own virtual keyboard and mouse (seen in a case's first run); on
    // Windows only a driver's installer, as administrator, writes there.
    for (auto &[key, lines] : registry_keys(text, name, root == HKEY_LOCAL_MACHINE)) {
        facts[key] += lines;
    }
}

// Whether the registry has told of a change under `root` since the
// driver's first look: the save leaves out volatile keys (they live until
// the system restarts), and the registry's own notice of a change in the
// tree below covers them. Asked first for the case's first look, it holds
// for the driver's whole run, one case.
std::string noticed_change(HKEY root)
{
    struct Notice {
        HKEY root;
        Handle event;
    };
    static std::vector<Notice> notices;
    for (const Notice &notice : notices) {
        if (notice.root == root) {
            return WaitForSingleObject(notice.event.get(), 0) == WAIT_OBJECT_0 ? "changed"
                                                                               : "unchanged";
        }
    }
    constexpr DWORD every_change = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                   REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
    Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    if (!event.is_open()) {
        throw Broken{error_text("cannot make an event for the registry's notice")};
    }
    const LONG asked = RegNotifyChangeKeyValue(root, TRUE, every_change, event.get(), TRUE);
    if (asked != ERROR_SUCCESS) {
        throw Broken{"cannot ask the registry to tell of changes (error " + std::to_string(asked) +
                     ")"};
    }
    notices.push_back({root, std::move(event)});
    return "unchanged";
}

} // namespace

Facts lasting_objects(const fs::path &scratch)
{
    Facts facts;
    if (!under_wine()) {
        return facts;
    }
    // HKEY_USERS holds the current user's keys and the default user's;
    // HKEY_CLASSES_ROOT and HKEY_CURRENT_CONFIG are views of these two.
    add_root(facts, HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", scratch);
    add_root(facts, HKEY_USERS, "HKEY_USERS", scratch);
    // Not of HKEY_LOCAL_MACHINE, whose volatile keys Wine's own services
    // write for a while after a new prefix's first start (measured: four of
    // the first cases saw a notice, and nothing changed in the save).
    facts["HKEY_USERS (notice of change)"] = noticed_change(HKEY_USERS);
    return facts;
}

// The registry of Wine's prefix is the driver's own (another process that
// changes it is Wine's, which the facts leave aside).
std::string unattributed(const std::string & /*fact*/) { return {}; }

// The shared folders and file times.

std::string modified_time(const fs::path &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(path.wstring().c_str(), GetFileExInfoStandard, &data) == 0) {
        throw Broken{error_text("cannot read the time of " + path.u8string())};
    }
    // In 100 ns steps.
    return std::to_string(data.ftLastWriteTime.dwHighDateTime) + "." +
           std::to_string(data.ftLastWriteTime.dwLowDateTime);
}

std::vector<fs::path> shared_folders()
{
    std::vector<fs::path> folders;
    // No other program changes the prefix's drive C: while the cases run
    // (measured).
    if (under_wine()) {
        folders.emplace_back(L"C:\\");
    }
    return folders;
}

bool is_left_aside(const fs::path &path)
{
    // Wine reports its links as reparse points. Its plug and play service writes
    // the installed devices' C:\windows\inf in its own time after a new
    // prefix starts, with the device tree of the registry (system-win32.cpp).
    const DWORD attributes = GetFileAttributesW(path.wstring().c_str());
    return CompareStringOrdinal(path.wstring().c_str(), -1, L"C:\\windows\\inf", -1, TRUE) ==
               CSTR_EQUAL ||
           (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
}

} // namespace run_case
