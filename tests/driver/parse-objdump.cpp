// The objdump report's parsers (see parse-objdump.hpp).
#include "parse-objdump.hpp"

#include "lines.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <sstream>

namespace run_case {

namespace {

// A line of flags alone: "EXEC_P, HAS_SYMS, D_PAGED".
bool is_flags_line(std::string_view line)
{
    if (line.empty()) {
        return false;
    }
    bool after_comma = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ',') {
            // A comma is accepted only between two flags and with one space after it. In "A, B"
            // the comma is at 1, and 1 + 2 is below the size 4. In "A, " the same sum reaches the
            // size 3, so a list that breaks off after a comma is refused.
            if (after_comma || i == 0 || i + 2 >= line.size() || line[i + 1] != ' ') {
                return false;
            }
            after_comma = true;
            ++i;
        } else if ((c >= 'A' && c <= 'Z') || c == '_') {
            after_comma = false;
        } else {
            return false;
        }
    }
    return !after_comma;
}

// Only lower-case hexadecimal passes. A word such as "add" passes too, so imported_functions asks
// this only of lines inside a DLL's list.
bool is_hex(std::string_view word)
{
    return !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
        return std::isdigit(c) != 0 || (c >= 'a' && c <= 'f');
    });
}

// The line without its leading blanks.
std::string_view trimmed(std::string_view line)
{
    // For a line of blanks alone the search gives npos, which min turns into the line's size;
    // substr would throw on npos itself.
    return line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
}

// "subsystem (Windows CUI) 6.1" from "Subsystem  00000003  (Windows CUI)":
// the name after the number, and the version read before.
std::string subsystem_of(std::string_view line, const std::vector<std::string> &words,
                         const std::string &version)
{
    // `words` must be this line's own, at least two of them, because their lengths say how much to
    // cut. The name comes from the line itself, so the blanks inside it stay.
    const std::string_view after_label = trimmed(trimmed(line).substr(words[0].size()));
    std::string subsystem = "subsystem ";
    subsystem += trimmed(after_label.substr(words[1].size()));
    subsystem += ' ';
    subsystem += version;
    return subsystem;
}

// The architecture without the comma that ends it before the flags.
std::string architecture_of(std::string word)
{
    // back() needs a word that is not empty, as those of words_of are. "i386:x86-64," gives
    // "architecture i386:x86-64".
    if (word.back() == ',') {
        word.pop_back();
    }
    return "architecture " + word;
}

} // namespace

// Each line adds at most one property, by the first test that matches it, so the order of the
// tests matters. Blank lines are skipped first, which makes front() and back() valid below.
std::vector<std::string> binary_properties(std::string_view report)
{
    std::vector<std::string> found;
    bool has_format = false;
    std::string major;
    std::string minor;
    for (const std::string_view line : lines_of(report)) {
        const std::vector<std::string> words = words_of(line);
        if (words.empty()) {
            continue;
        }
        if (line.find("file format") != std::string_view::npos) {
            found.push_back("format " + words.back());
            has_format = true;
        } else if (words.front() == "architecture:" && words.size() > 1) {
            found.push_back(architecture_of(words[1]));
        } else if (is_flags_line(line) && (line.find("EXEC_P") != std::string_view::npos ||
                                           line.find("DYNAMIC") != std::string_view::npos)) {
            // DYNAMIC decides where a line has both flags.
            found.emplace_back(line.find("DYNAMIC") != std::string_view::npos
                                   ? "position-independent"
                                   : "executable");
        } else if (starts_with(line, "Magic")) {
            found.push_back("magic " + words.back());
        } else if (words.front() == "MajorSubsystemVersion" && words.size() > 1) {
            // The two version numbers are only remembered here. They reach the result with the
            // Subsystem line, which has to come after them: 6 and then 1 give "6.1".
            major = words[1];
        } else if (words.front() == "MinorSubsystemVersion" && words.size() > 1) {
            minor = words[1];
        } else if (words.front() == "Subsystem" && words.size() > 2) {
            std::string version = major;
            version += '.';
            version += minor;
            found.push_back(subsystem_of(line, words, version));
        } else if (line.find("DLL Name:") != std::string_view::npos) {
            found.push_back("imports " + words.back());
        } else if (words.front() == "INTERP") {
            found.emplace_back("interpreter");
        } else if (words.front() == "NEEDED" && words.size() > 1) {
            found.push_back("needs " + words[1]);
        }
    }
    // The other tests can match text that is no report, so what they found is dropped without a
    // format line.
    if (!has_format) {
        found.clear();
    }
    return found;
}

// Two variables carry the state from line to line: `dll` is empty outside a list, and `column` is
// 0 until a heading has named the column.
Imports imported_functions(std::string_view report)
{
    Imports imports;
    std::string dll;
    std::size_t column = 0;
    for (const std::string_view line : lines_of(report)) {
        const std::vector<std::string> words = words_of(line);
        if (starts_with(trimmed(line), "DLL Name:")) {
            dll = words.back();
            column = 0;
        } else if (dll.empty()) {
            continue; // not in a DLL's list
        } else if (words.empty()) {
            dll.clear(); // a list ends at a blank line
        } else if (words.front() == "vma:") {
            // The heading's words and a row's words are counted alike: in "vma: Hint/Ord
            // Member-Name" the name is word 2, and so it is in "8a1c 12 CloseHandle". Word 0 is
            // "vma:" itself, which leaves 0 free to mean that there is no such column.
            const auto at = std::find(words.begin(), words.end(), "Member-Name");
            column = at == words.end() ? 0 : static_cast<std::size_t>(at - words.begin());
        } else if (is_hex(words.front())) {
            const bool named = column > 0 && column < words.size() &&
                               std::isdigit(static_cast<unsigned char>(words[column].front())) == 0;
            if (named) {
                imports.functions.push_back(dll + " " + words[column]);
            } else {
                imports.unreadable.push_back(dll + ":" + std::string{line});
            }
        }
    }
    // unique drops only neighbours that are equal, so the sort must come first. The unreadable
    // lines keep the report's order and their repeats.
    std::sort(imports.functions.begin(), imports.functions.end());
    imports.functions.erase(std::unique(imports.functions.begin(), imports.functions.end()),
                            imports.functions.end());
    return imports;
}

} // namespace run_case
