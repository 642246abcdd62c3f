// run_case's tools on Windows: none of them is to be had here, so the cases
// that need one skip, each with its reason.

#include "tools.hpp"

namespace run_case {

void wrap_in_tools(Options &options, const fs::path & /*trace*/)
{
    if (!options.locale.empty()) {
        throw Skip{"a locale built with localedef is Linux's; a Windows C runtime does not take "
                   "its numbers from LC_ALL"};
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
