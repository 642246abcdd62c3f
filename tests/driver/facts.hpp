// run_case: what the program shares with its caller, measured as data before
// and after a run, and compared in one place.
#ifndef PARSE_RECORD_FACTS_HPP
#define PARSE_RECORD_FACTS_HPP

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace run_case {

// A fact's name, saying what it is of ("standard output: status flags"),
// and its value as text; each part of the driver measures its own.
using Facts = std::map<std::string, std::string>;

// Adds `facts` to `into`, each name after `prefix` ("standard input: ").
void add_facts(Facts &into, std::string_view prefix, const Facts &facts);

// How a run may change a fact, said where the fact's kind is measured:
// any way; only to a number at least as large (a size, a time), which the
// program's own writes move forward; or as another process may change it,
// `why` says how (an object of the driver's user on a machine where the
// driver has none of its own), so that the driver cannot tell whose change
// it is. A fact with no rule keeps its value.
enum class May { change, grow, be_anothers };
struct Rule {
    May may{May::change};
    std::string why;
};
using Allowed = std::map<std::string, Rule>;

// The one comparison of the facts before and after, under `allowed`: each
// fact changed, made or removed against its rule fails the case, a line
// each; one that may be another process's change (May::be_anothers) is
// told apart, with why.
struct Judged {
    std::string failures;
    std::string unsure;
    std::string why_unsure;
};
Judged judged(const Facts &before, const Facts &after, const Allowed &allowed);

} // namespace run_case

#endif
