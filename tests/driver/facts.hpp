// run_case: what the program shares with its caller, measured as data before
// and after a run, and compared in one place.
#ifndef PARSE_RECORD_FACTS_HPP
#define PARSE_RECORD_FACTS_HPP

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace run_case {

// A fact's name, saying what it is of ("standard output: status flags"),
// and its value as text; each part of the driver measures its own.
using Facts = std::map<std::string, std::string>;

// Adds `facts` to `into`, each name after `prefix` ("standard input: ").
void add_facts(Facts &into, std::string_view prefix, const Facts &facts);

// A fact that a run changed; no value: there was none on that side.
struct Change {
    std::string fact;
    std::optional<std::string> before;
    std::optional<std::string> after;
};

// How a run may change a fact: any way, or only to a number at least as
// large (a size, a time), which the program's own writes move forward.
enum class May { change, grow };
using Allowed = std::map<std::string, May>;

// What differs between before and after, but as `allowed` lets a fact
// change.
std::vector<Change> compare(const Facts &before, const Facts &after, const Allowed &allowed = {});

// The changes as the case's failure, a line each.
std::string phrased(const std::vector<Change> &changes);

} // namespace run_case

#endif
