// run_case's shared folders and file times on Windows and under Wine.

#include "errors.hpp"
#include "folders.hpp"

#include "text-win32.hpp"
#include "wine-win32.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace run_case {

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
