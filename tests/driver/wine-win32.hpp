// run_case: whether the driver runs under Wine, whose prefix the cases alone
// use, so that its drive C: and registry can be watched whole; a real
// Windows changes them all the time.
#ifndef PARSE_RECORD_WINE_WIN32_HPP
#define PARSE_RECORD_WINE_WIN32_HPP

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace run_case {

// Wine's ntdll alone has wine_get_version.
inline bool under_wine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace run_case

#endif
