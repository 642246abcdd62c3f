// run_case: the one comparison of what the program leaves behind.

#include "facts.hpp"

#include <stdexcept>

namespace run_case {

void add_facts(Facts &into, std::string_view prefix, const Facts &facts)
{
    for (const auto &[name, value] : facts) {
        into[std::string{prefix} + name] = value;
    }
}

namespace {

// Whether `after` is allowed in place of `before`.
bool allowed_change(const std::string &before, const std::string &after, May may)
{
    if (may == May::change) {
        return true;
    }
    // Whole numbers, as the platform parts give sizes and times.
    try {
        return std::stoll(after) >= std::stoll(before);
    } catch (const std::logic_error &) {
        return false;
    }
}

} // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): before, then after, as in time
std::vector<Change> compare(const Facts &before, const Facts &after, const Allowed &allowed)
{
    std::vector<Change> changes;
    for (const auto &[name, value] : before) {
        const auto now = after.find(name);
        const auto rule = allowed.find(name);
        if (now == after.end()) {
            changes.push_back({name, value, std::nullopt});
        } else if (now->second != value &&
                   (rule == allowed.end() || !allowed_change(value, now->second, rule->second))) {
            changes.push_back({name, value, now->second});
        }
    }
    for (const auto &[name, value] : after) {
        if (before.count(name) == 0) {
            changes.push_back({name, std::nullopt, value});
        }
    }
    return changes;
}

std::string phrased(const std::vector<Change> &changes)
{
    // The program's caller holds what these facts are of, and goes on using
    // it after the program.
    const auto side = [](const std::optional<std::string> &value) {
        return value ? "\"" + *value + "\"" : std::string{"none"};
    };
    std::string text;
    for (const Change &change : changes) {
        text += "the program left " + change.fact +
                " changed, which its caller keeps: " + side(change.before) + " before, " +
                side(change.after) + " after\n";
    }
    return text;
}

} // namespace run_case
