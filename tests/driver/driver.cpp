// run_case: the program's environment, built alike on every platform.

#include "driver.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace run_case {

namespace {

std::string name_of(std::string_view assignment)
{
    // The search starts at index 1, so an entry such as "=C:=C:\dir" gets the name "=C:", not an
    // empty one; without a later '=' the whole text is the name.
    std::string name{assignment.substr(0, assignment.find('=', 1))};
    if (names_ignore_case()) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    return name;
}

} // namespace

std::vector<std::string> environment(const Folders &folders, bool empty,
                                     const std::vector<std::string> &own)
{
    // By name: a later entry replaces an earlier one.
    std::map<std::string, std::string> variables;
    const auto add = [&variables](const std::string &assignment) {
        // Only the key is folded: where names ignore case, "Path=x" replaces "PATH=y" but is
        // handed on as spelt.
        variables[name_of(assignment)] = assignment;
    };
    if (!empty) {
        for (const std::string &assignment : fixed_variables(folders)) {
            add(assignment);
        }
    }
    const std::vector<std::string> &kept = kept_variables();
    for (const std::string &assignment : driver_environment()) {
        // name_of gives upper case where names ignore case, so kept_variables() must list its
        // names in upper case there to match.
        if (std::find(kept.begin(), kept.end(), name_of(assignment)) != kept.end()) {
            add(assignment);
        }
    }
    for (const std::string &assignment : own) {
        add(assignment);
    }
    std::vector<std::string> entries;
    entries.reserve(variables.size());
    // The map goes by key, so the result's order does not depend on the order of the sources.
    for (const auto &[name, assignment] : variables) {
        entries.push_back(assignment);
    }
    return entries;
}

} // namespace run_case
