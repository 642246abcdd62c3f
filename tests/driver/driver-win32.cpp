// run_case's own process on Windows, and what it hands on to the program.

#include "driver.hpp"

#include "errors.hpp"
#include "text-win32.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h> // after windows.h, whose types it uses

#include <array>
#include <cwchar>
#include <iostream>

namespace run_case {

// A Windows process has no SIGPIPE, its standard handles may be null, and
// a folder is closed by its access control list, not by a mount.
void prepare_driver(const std::vector<std::string> & /*args*/) {}

Handle hold_work_folder(const fs::path &work)
{
    const fs::path lock = work.wstring() + L".lock";
    fs::create_directories(lock.parent_path());
    Handle held{CreateFileW(lock.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!held.is_open()) {
        throw Broken{error_text("cannot open " + lock.u8string())};
    }
    OVERLAPPED whole{};
    if (LockFileEx(held.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &whole) != 0) {
        return held;
    }
    std::cout << "another run of the suite in this build is running this case in "
              << work.u8string() << ": waiting for it to end" << std::endl;
    if (LockFileEx(held.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole) == 0) {
        throw Broken{error_text("cannot lock " + lock.u8string())};
    }
    return held;
}

ReadOnlyFolder::ReadOnlyFolder(fs::path folder) : folder_{std::move(folder)}
{
    throw Skip{"on Windows a folder is closed to writes by its access control list, which the "
               "driver does not set; the folder's own time, which every case checks, shows a "
               "file made and removed there"};
}

ReadOnlyFolder::~ReadOnlyFolder() = default;

std::vector<std::string> driver_arguments(int /*argc*/, char ** /*argv*/)
{
    int count = 0;
    LPWSTR *const words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words == nullptr) {
        throw Broken{error_text("cannot read the driver's command line")};
    }
    std::vector<std::string> arguments;
    for (int word = 1; word < count; ++word) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): the array is Windows'
        arguments.push_back(narrowed(words[word]));
    }
    LocalFree(static_cast<HLOCAL>(words));
    return arguments;
}

std::vector<std::string> driver_environment()
{
    std::vector<std::string> entries;
    if (const LPWCH strings = GetEnvironmentStringsW(); strings != nullptr) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): the block is Windows'
        for (const wchar_t *entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            entries.push_back(narrowed(entry));
        }
        FreeEnvironmentStringsW(strings);
    }
    return entries;
}

const std::vector<std::string> &kept_variables()
{
    // Under Wine a Windows program needs its prefix, or it would start a
    // server of its own for another.
    static const std::vector<std::string> names{"WINEDEBUG", "WINEDLLOVERRIDES", "WINEPREFIX"};
    return names;
}

std::vector<std::string> fixed_variables(const Folders &folders)
{
    std::array<wchar_t, MAX_PATH> buffer{};
    const UINT size = GetSystemWindowsDirectoryW(buffer.data(), MAX_PATH);
    const std::string windows = narrowed(std::wstring{buffer.data(), size});
    return {"SystemRoot=" + windows,
            "windir=" + windows,
            "PATH=" + windows + "\\system32;" + windows,
            "ComSpec=" + windows + "\\system32\\cmd.exe",
            "PATHEXT=.COM;.EXE;.BAT;.CMD",
            "HOME=" + folders.home.u8string(),
            "USERPROFILE=" + folders.home.u8string(),
            "TEMP=" + folders.tmp.u8string(),
            "TMP=" + folders.tmp.u8string(),
            "APPDATA=" + folders.appdata.u8string(),
            "LOCALAPPDATA=" + folders.localappdata.u8string()};
}

bool names_ignore_case() { return true; }

} // namespace run_case
