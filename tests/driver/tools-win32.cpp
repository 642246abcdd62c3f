// run_case's tools on Windows: none of them is to be had here, so the cases
// that need one skip, each with its reason.

#include "tools.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <array>
#include <cstddef>
#include <string>

namespace run_case {

void wrap_in_tools(Options &options, const fs::path & /*trace*/)
{
    // A Windows program's C runtime takes the user's locale, which Wine
    // sets from the Unix environment that Wine started with (LC_ALL, or
    // LANG where the system has that locale), not from the program's own:
    // the driver runs with the case's variables, and its programs take its
    // locale. That locale must give a decimal comma, or the case proves
    // nothing.
    if (!options.locale.empty()) {
        constexpr std::size_t longest = 8; // a decimal separator's, with its NUL
        std::array<wchar_t, longest> decimal{};
        if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, decimal.data(),
                           static_cast<int>(decimal.size())) == 0 ||
            std::wstring{decimal.data()} != L",") {
            throw Skip{"the user's locale here has no decimal comma: Windows takes it from the "
                       "user's settings, and Wine from the Unix environment it started with "
                       "(LC_ALL, or LANG where the system has that locale), not from a "
                       "program's LC_* or LANG"};
        }
    }
    if (!options.strace_expect.empty()) {
        throw Skip{"strace is Linux's"};
    }
    if (!options.opens_as.empty()) {
        throw Skip{"tracing the paths a program opens needs strace, which is Linux's; here the "
                   "other cases check that the program's folders stay as they were"};
    }
    if (options.fail_write > 0) {
        throw Skip{"making one write fail while the later ones succeed needs strace's fault "
                   "injection, which is Linux's; Windows has no way to refuse one write of "
                   "another process and accept its next"};
    }
}

std::string trace_mismatch(const Options & /*options*/, const fs::path & /*trace*/) { return {}; }

} // namespace run_case
