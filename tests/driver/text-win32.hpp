// run_case's Windows text: the system's UTF-16 and the driver's own text,
// UTF-8 (case.hpp), and a failed call's error as a failure's text.
#ifndef PARSE_RECORD_TEXT_WIN32_HPP
#define PARSE_RECORD_TEXT_WIN32_HPP

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <string>

namespace run_case {

inline std::string narrowed(const std::wstring &text)
{
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                        nullptr, nullptr);
    return narrow;
}

inline std::wstring widened(const std::string &text)
{
    if (text.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// What failed, with the error of the call that failed last.
inline std::string error_text(const std::string &what)
{
    return what + " (error " + std::to_string(GetLastError()) + ")";
}

} // namespace run_case

#endif
