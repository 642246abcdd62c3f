// run_case: the tools a case may need beyond the program (Linux: strace, a
// locale built with localedef). Windows has none of them: there a case that
// needs one skips, with its reason.
#ifndef PARSE_RECORD_TOOLS_HPP
#define PARSE_RECORD_TOOLS_HPP

#include "case.hpp"

#include <string>

namespace run_case {

// Puts the tools that the case needs around the program: builds its locale
// and points the program's LOCPATH to it, and puts strace in front of
// its command, after the runs that strace's settings are learnt from (a run
// of the program alone for the failed write, one of the runtime probe for
// the paths it opens). Throws Skip where this system has no such tool.
void wrap_in_tools(Options &options, const fs::path &trace);
// What the traced calls do that the case does not expect (nothing where
// nothing was traced).
std::string trace_mismatch(const Options &options, const fs::path &trace);

} // namespace run_case

#endif
