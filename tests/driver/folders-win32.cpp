// run_case's shared folders and file times on Windows and under Wine.

#include "errors.hpp"
#include "folders.hpp"

#include "text-win32.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <array>
#include <string>
#include <system_error>

namespace run_case {

std::string modified_time(const fs::path &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(path.wstring().c_str(), GetFileExInfoStandard, &data) == 0) {
        throw Broken{error_text("cannot read the time of " + path.string())};
    }
    // In 100 ns steps.
    return std::to_string(data.ftLastWriteTime.dwHighDateTime) + "." +
           std::to_string(data.ftLastWriteTime.dwLowDateTime);
}

std::vector<SharedFolder> shared_folders()
{
    std::vector<SharedFolder> folders;
    // Wine's TMPDIR, which the program sees beside its own TEMP and TMP.
    std::array<wchar_t, MAX_PATH> buffer{};
    const DWORD size = GetEnvironmentVariableW(L"TMPDIR", buffer.data(), MAX_PATH);
    if (size > 0 && size < MAX_PATH) {
        folders.push_back({fs::path{std::wstring{buffer.data(), size}}, true});
    }
    // Under Wine, the prefix's drive C:, which no other program changes
    // while the cases run (measured): its top and the Windows folder's,
    // where a program might leave a log, the temporary folder, ProgramData,
    // and each user's folder with its AppData. Not the system files, and not
    // the user's shell folders (Desktop, Documents...), which Wine links to
    // the Unix home. A real Windows changes these all the time: there the
    // case's own folders stand for them.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) {
        return folders;
    }
    const fs::path drive{L"C:\\"};
    folders.push_back({drive, false});
    folders.push_back({drive / L"windows", false});
    folders.push_back({drive / L"windows" / L"temp", true});
    folders.push_back({drive / L"ProgramData", true});
    std::error_code error;
    for (const fs::directory_entry &user : fs::directory_iterator{drive / L"users", error}) {
        folders.push_back({user.path(), false});
        folders.push_back({user.path() / L"AppData", true});
    }
    return folders;
}

bool is_platforms_own(const fs::path &folder)
{
    // Wine's server keeps its socket, lock and mappings in a folder it names
    // wine-XXXXXX there (.wine-<uid> where TMPDIR is /tmp). A link leads out
    // of the folder watched: Wine links a user's shell folders to the Unix
    // home, and reports the links as reparse points.
    const std::wstring name = folder.filename().wstring();
    const DWORD attributes = GetFileAttributesW(folder.wstring().c_str());
    return name.rfind(L"wine-", 0) == 0 || name.rfind(L".wine-", 0) == 0 ||
           (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
}

} // namespace run_case
