// run_case: the one comparison of what the program leaves behind.

#include "facts.hpp"

#include "case.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>

namespace run_case {

void add_facts(Facts &into, std::string_view prefix, const Facts &facts)
{
    for (const auto &[name, value] : facts) {
        into[std::string{prefix} + name] = value;
    }
}

namespace {

// A fact that a run changed; no value: there was none on that side.
struct Change {
    std::string fact;
    std::optional<std::string> before;
    std::optional<std::string> after;
};

// Whether `after` is allowed in place of `before`.
bool allowed_change(const std::string &before, const std::string &after, May may)
{
    if (may != May::grow) {
        return true;
    }
    // Whole numbers, as the platform parts give sizes and times.
    try {
        return std::stoll(after) >= std::stoll(before);
    } catch (const std::logic_error &) {
        return false;
    }
}

// A value on one line, escaped as a C string literal, and cut short where
// it is long (a file's contents), so that each change stays a line.
std::string one_line(std::string_view value)
{
    constexpr std::size_t longest = 200;
    std::string text{"\""};
    for (const char c : value.substr(0, longest)) {
        text += escaped_byte(c);
    }
    text += '"';
    if (value.size() > longest) {
        text += " and " + std::to_string(value.size() - longest) + " bytes more";
    }
    return text;
}

// What differs between before and after, but as `allowed` lets a fact
// change, and the changes that may be another process's apart.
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
                   (rule == allowed.end() ||
                    !allowed_change(value, now->second, rule->second.may))) {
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

// The changes as the case's failure, a line each.
std::string phrased(const std::vector<Change> &changes)
{
    // What these facts are of outlives the program: its caller, or every
    // other program, goes on using it. A made or removed fact is a file, a
    // key or an object that the program left behind or took away.
    std::string text;
    for (const Change &change : changes) {
        if (!change.before) {
            text += "the program made " + change.fact +
                    ", which outlives it: " + one_line(change.after.value_or("")) + "\n";
        } else if (!change.after) {
            text += "the program removed " + change.fact +
                    ", which its caller keeps: " + one_line(*change.before) + " before\n";
        } else {
            text += "the program changed " + change.fact +
                    ", which its caller keeps: " + one_line(*change.before) + " before, " +
                    one_line(*change.after) + " after\n";
        }
    }
    return text;
}

} // namespace

Judged judged(const Facts &before, const Facts &after, const Allowed &allowed)
{
    std::vector<Change> told;
    std::vector<Change> unsure;
    Judged verdict;
    for (Change &change : compare(before, after, allowed)) {
        const auto rule = allowed.find(change.fact);
        if (rule != allowed.end() && rule->second.may == May::be_anothers) {
            verdict.why_unsure = rule->second.why;
            unsure.push_back(std::move(change));
        } else {
            told.push_back(std::move(change));
        }
    }
    verdict.failures = phrased(told);
    verdict.unsure = phrased(unsure);
    return verdict;
}

} // namespace run_case
