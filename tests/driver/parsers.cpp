// run_case: the parsers of tools' and the system's text (see parsers.hpp).
#include "parsers.hpp"

#include "lines.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <sstream>

namespace run_case {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

} // namespace

// The result counts the writes to every descriptor, while `nth` counts only those to descriptor 1.
// With `nth` 2, writes to 2, 1 and 1 give 3, and `to_stdout` ends at 2.
int nth_stdout_write(std::string_view trace, int nth, int &to_stdout)
{
    int calls = 0;
    to_stdout = 0;
    for (const std::string_view line : lines_of(trace)) {
        if (starts_with(line, "write(")) {
            ++calls;
            // The comma in the prefix keeps descriptors such as 10 out, and `to_stdout` goes up
            // only after the prefix has matched.
            if (starts_with(line, "write(1,") && ++to_stdout == nth) {
                return calls;
            }
        }
    }
    return 0;
}

std::set<std::string> traced_paths(std::string_view trace)
{
    std::set<std::string> paths;
    bool started = false;
    for (const std::string_view line : lines_of(trace)) {
        const std::size_t call = line.find('(');
        const std::size_t first = line.find('"');
        const std::size_t last =
            first == std::string_view::npos ? first : line.find('"', first + 1);
        // The line needs a complete string that opens after the call's parenthesis; signal and
        // exit lines without one are passed over.
        if (call == std::string_view::npos || first == std::string_view::npos || first < call ||
            last == std::string_view::npos) {
            continue;
        }
        // Only the first execve is left out; the path of a later one is kept like that of other
        // calls.
        if (line.find("execve(") != std::string_view::npos && !started) {
            started = true;
            continue;
        }
        // An empty string, as in a call that names its file by descriptor alone, adds no path.
        if (last > first + 1) {
            paths.emplace(line.substr(first + 1, last - first - 1));
        }
    }
    return paths;
}

std::set<std::string> traced_calls(std::string_view trace)
{
    std::set<std::string> calls;
    for (std::string_view line : lines_of(trace)) {
        // -f puts the process's number first; "<... resumed>" ends a call
        // begun on an earlier line; "---" and "+++" tell of signals and ends.
        line.remove_prefix(std::min(line.size(), line.find_first_not_of("0123456789 ")));
        const std::size_t call = line.find('(');
        const bool call_line =
            !starts_with(line, "<...") && !starts_with(line, "---") && !starts_with(line, "+++");
        // A call is counted on the line where it begins, even if it ends on a later one. "1234
        // openat(AT_FDCWD" has lost its number by now and gives "openat".
        if (call_line && call != std::string_view::npos && call > 0) {
            calls.emplace(line.substr(0, call));
        }
    }
    return calls;
}

std::string traced_stdio(std::string_view trace)
{
    std::string calls;
    for (const std::string_view line : lines_of(trace)) {
        // No line can start with two of these prefixes, so each is added at most once. The call
        // has to open the line: with a process number before it, nothing matches.
        for (const std::string_view call : {"read(0,", "readv(0,", "write(1,", "writev(1,"}) {
            if (starts_with(line, call)) {
                calls += line;
                calls += '\n';
            }
        }
    }
    return calls;
}

std::string traced_injected(std::string_view trace)
{
    for (const std::string_view line : lines_of(trace)) {
        if (line.find("(INJECTED)") != std::string_view::npos) {
            return std::string{line};
        }
    }
    return {};
}

std::vector<std::string> mountinfo_points(std::string_view mountinfo)
{
    constexpr int point_field = 5;
    constexpr std::size_t digits = 3;
    constexpr int octal = 8;
    std::vector<std::string> points;
    for (const std::string_view line : lines_of(mountinfo)) {
        std::istringstream fields{std::string{line}};
        std::string field;
        int read = 0;
        // The count is tested before the next read, so `field` still holds the fifth field when
        // the loop ends.
        while (read < point_field && fields >> field) {
            ++read;
        }
        if (read < point_field) {
            continue;
        }
        std::string point;
        // Decoding has to follow the split into fields, since a decoded blank would cut the path
        // in two. In "/mnt/a\040b" the digits 040 are octal for 32, a space, which gives "/mnt/a
        // b". A backslash without three octal digits after it is copied as it is.
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + digits < field.size() && is_octal(field[i + 1]) &&
                is_octal(field[i + 2]) && is_octal(field[i + 3])) {
                point += static_cast<char>(std::stoi(field.substr(i + 1, digits), nullptr, octal));
                i += digits;
            } else {
                point += field[i];
            }
        }
        points.push_back(point);
    }
    return points;
}

std::string fdinfo_locks(std::string_view fdinfo)
{
    std::string found;
    for (const std::string_view line : lines_of(fdinfo)) {
        std::istringstream fields{std::string{line}};
        std::string label;
        std::string number;
        std::string kind;
        fields >> label >> number >> kind;
        if (label != "lock:" || kind == "->") {
            continue; // not a lock, or one waiting for a lock rather than holding it
        }
        std::string mode;
        std::string access;
        std::string owner;
        std::string where;
        std::string start;
        std::string end;
        // `end` is read last, so it is empty if any field before it is missing. `owner` and
        // `where` are read only to step past them.
        fields >> mode >> access >> owner >> where >> start >> end;
        found += found.empty() ? "" : ", ";
        if (end.empty()) {
            found += line;
        } else {
            // "lock: 1: POSIX ADVISORY WRITE 123 08:01:77 0 EOF" becomes "POSIX ADVISORY WRITE
            // 0-EOF".
            for (const std::string &part : {kind, mode, access}) {
                found += part;
                found += ' ';
            }
            found += start;
            found += '-';
            found += end;
        }
    }
    return found.empty() ? "none" : found;
}

std::map<std::string, std::string> sysv_objects(std::string_view table, const std::string &creator)
{
    static const std::vector<std::string> kept{"key",  "semid", "shmid", "msqid", "perms", "nsems",
                                               "size", "uid",   "gid",   "cuid",  "cgid"};
    std::map<std::string, std::string> objects;
    const std::vector<std::string_view> lines = lines_of(table);
    if (lines.empty()) {
        return objects;
    }
    // The heading gives the columns their names, and values are matched to them by position, so
    // one function serves all three tables.
    const std::vector<std::string> columns = words_of(lines.front());
    for (std::size_t at = 1; at < lines.size(); ++at) {
        const std::vector<std::string> values = words_of(lines[at]);
        std::string state;
        bool theirs = false;
        for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) {
            // A row that ends before its cuid column is not known to be another user's and is
            // kept.
            theirs = theirs || (!creator.empty() && columns[i] == "cuid" && values[i] != creator);
            if (std::find(kept.begin(), kept.end(), columns[i]) != kept.end()) {
                state += state.empty() ? "" : " ";
                state += columns[i];
                state += '=';
                state += values[i];
            }
        }
        if (!theirs) {
            objects[values.size() > 1 ? values[1] : std::string{lines[at]}] = state;
        }
    }
    return objects;
}

bool is_device_tree(std::string_view path)
{
    for (const std::string_view set : {"System\\CurrentControlSet\\", "System\\ControlSet001\\"}) {
        if (!starts_with(path, set)) {
            continue;
        }
        const std::string_view below = path.substr(set.size());
        for (const std::string_view tree : {"Enum", "Control\\Class", "Control\\DeviceClasses"}) {
            // The match must end at a whole part of the path: "Enum" and "Enum\USB" are in the
            // tree, "Enumerator" is not. The path needs single backslashes, which registry_keys
            // sees to before it asks.
            if (starts_with(below, tree) &&
                (below.size() == tree.size() || below[tree.size()] == '\\')) {
                return true;
            }
        }
    }
    return false;
}

std::map<std::string, std::string> registry_keys(std::string_view saved, const std::string &root,
                                                 bool without_devices)
{
    // Each key is a line "[path] time", its values' lines after it.
    std::map<std::string, std::string> keys;
    std::string key = root + " (header)";
    bool device_key = false;
    std::size_t start = 0;
    while (start < saved.size()) {
        std::size_t end = saved.find('\n', start);
        // `end` lies past the newline, so each line keeps its own and is never empty, which
        // line.front() relies on.
        end = end == std::string_view::npos ? saved.size() : end + 1;
        const std::string_view line = saved.substr(start, end - start);
        // The last bracket is taken because a key's path may itself contain one.
        const std::size_t closing = line.rfind(']');
        if (line.front() == '[' && closing != std::string_view::npos) {
            // Wine writes each backslash of a path twice.
            std::string path{line.substr(1, closing - 1)};
            // The search goes on after the backslash that was kept, so four in a row become two,
            // not one.
            for (std::size_t at = path.find("\\\\"); at != std::string::npos;
                 at = path.find("\\\\", at + 1)) {
                path.erase(at, 1);
            }
            key = root;
            key += '\\';
            key += path;
            // This holds until the next key line, so a device key's values are left out along with
            // it.
            device_key = without_devices && is_device_tree(path);
        }
        if (!device_key) {
            keys[key] += line;
        }
        start = end;
    }
    return keys;
}

std::set<std::string> variable_names(std::string_view bytes)
{
    constexpr std::size_t shortest = 3;
    constexpr std::size_t longest = 64;
    std::set<std::string> names;
    // The size is tested first, so front() is never called on an empty text.
    const auto add_if_name = [&names](std::string_view text) {
        const auto is_name_char = [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; };
        if (text.size() >= shortest && text.size() <= longest &&
            std::isdigit(static_cast<unsigned char>(text.front())) == 0 &&
            std::all_of(text.begin(), text.end(), is_name_char)) {
            names.emplace(text);
        }
    };
    std::size_t start = 0;
    // The start of the bytes counts as if a NUL came before it, but text after the last NUL is not
    // tried.
    for (std::size_t end = bytes.find('\0'); end != std::string_view::npos;
         start = end + 1, end = bytes.find('\0', start)) {
        add_if_name(bytes.substr(start, end - start));
    }
    // A run of units whose high bytes are 0, read by their low bytes, that
    // a NUL unit starts and ends.
    for (std::size_t parity = 0; parity < 2; ++parity) {
        std::string text;
        bool after_nul = true;
        for (std::size_t at = parity; at + 1 < bytes.size(); at += 2) {
            const char low = bytes[at];
            // A unit with a high byte spoils the run up to the next NUL unit, so the tail of a
            // longer string is not taken for a name. The bytes P 0 A 0 T 0 H 0 0 0 give "PATH" at
            // parity 0; at parity 1 the letters fall on the high bytes and give nothing.
            if (bytes[at + 1] != '\0') {
                text.clear();
                after_nul = false;
            } else if (low == '\0') {
                if (after_nul) {
                    add_if_name(text);
                }
                text.clear();
                after_nul = true;
            } else {
                text += low;
            }
        }
    }
    return names;
}

} // namespace run_case
