// run_case: the ways a case ends before its outcome is compared, which any
// part of the driver may throw.
#ifndef PARSE_RECORD_ERRORS_HPP
#define PARSE_RECORD_ERRORS_HPP

#include <string>

namespace run_case {

// The case failed for the reason given, before the program's outcome could
// be compared.
struct Failed {
    std::string reason;
};
// The case cannot be run here, for a reason that is not the program's fault.
struct Skip {
    std::string reason;
};
// The driver itself could not do its job.
struct Broken {
    std::string what;
};

} // namespace run_case

#endif
