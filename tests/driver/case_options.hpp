// run_case: the case, read from the driver's options.
#ifndef PARSE_RECORD_CASE_OPTIONS_HPP
#define PARSE_RECORD_CASE_OPTIONS_HPP

#include "case.hpp"

#include <string>
#include <vector>

namespace run_case {

// The options were not what the driver takes; `what` names the option.
struct Usage {
    std::string what;
};

// The case that `args` (the driver's arguments) give, or Usage; `--skip`
// throws Skip.
Options read_case(const std::vector<std::string> &args);

} // namespace run_case

#endif
