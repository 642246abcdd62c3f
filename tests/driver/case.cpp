// run_case: the text helpers that case.hpp declares, for every part of the
// driver.

#include "case.hpp"

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace run_case {

std::string read_file(const fs::path &path)
{
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        throw Broken{"cannot read " + path.u8string()};
    }
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

std::string escaped_byte(char c)
{
    constexpr unsigned char first_printable = ' ';
    constexpr unsigned char last_printable = '~';
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
    case '\\':
        return "\\\\";
    case '"':
        return "\\\"";
    case '\t':
        return "\\t";
    case '\r':
        return "\\r";
    case '\n':
        return "\\n";
    default:
        if (byte < first_printable || byte > last_printable) {
            constexpr std::string_view digits{"0123456789abcdef"};
            return {'\\', 'x', digits[byte / digits.size()], digits[byte % digits.size()]};
        }
        return {c};
    }
}

std::string escaped(std::string_view text)
{
    if (text.empty()) {
        return "    (nothing)\n";
    }
    std::string out{"    \""};
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += escaped_byte(text[i]);
        if (text[i] == '\n' && i + 1 < text.size()) {
            out += "\"\n    \"";
        }
    }
    return out + "\"\n";
}

void write_file(const fs::path &path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream file{path, std::ios::binary};
    file << text;
    if (!file.flush()) {
        throw Broken{"cannot write " + path.u8string()};
    }
}

std::string outcome_text(const fs::path &path)
{
    std::string text = read_file(path);
#ifdef _WIN32
    std::string lines;
    for (const char c : text) {
        if (c == '\n' && (lines.empty() || lines.back() != '\r')) {
            lines += '\r';
        }
        lines += c;
    }
    return lines;
#else
    return text;
#endif
}

std::string mismatch(std::string_view what, const fs::path &expected_file, std::string_view actual)
{
    const std::string expected = outcome_text(expected_file);
    if (expected == actual) {
        return {};
    }
    return std::string{what} + " differs from " + expected_file.u8string() + "\nexpected:\n" +
           escaped(expected) + "actual:\n" + escaped(actual);
}

} // namespace run_case
