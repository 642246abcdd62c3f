// Reads GNU objdump's report of a binary (objdump -p -f, in the C locale)
// on standard input and prints what the binary checks compare:
//   binary_facts properties  its format, architecture, kind and links;
//   binary_facts imports     each imported function, as "DLL function".
// Exit status 1, with the reason on standard error, where the report gives
// nothing to read or a line that cannot be read; 2 for a wrong usage.
#include "driver/parse-objdump.hpp"

#include <cstddef>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#endif

namespace {

int print(const std::vector<std::string> &lines)
{
    for (const std::string &line : lines) {
        std::cout << line << '\n';
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
#ifdef _WIN32
    // The lines end with LF, as the expected files' do, on every platform.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const std::string_view usage = "usage: binary_facts properties|imports <OBJDUMP-REPORT\n";
    if (argc != 2) {
        std::cerr << usage;
        return 2;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): argv is C's
    const std::string_view mode{argv[1]};
    const std::string report{std::istreambuf_iterator<char>{std::cin},
                             std::istreambuf_iterator<char>{}};
    if (mode == "properties") {
        const std::vector<std::string> properties = run_case::binary_properties(report);
        if (properties.empty()) {
            std::cerr << "binary_facts: no \"file format\" line in objdump's report (not run in "
                         "the C locale?)\n";
            return 1;
        }
        return print(properties);
    }
    if (mode == "imports") {
        const run_case::Imports imports = run_case::imported_functions(report);
        if (!imports.unreadable.empty()) {
            std::cerr << "binary_facts: no function's name in these lines of objdump's report "
                         "(a column other than Member-Name?):\n";
            // A few show what went wrong; all of them would be every import.
            constexpr std::size_t shown = 5;
            for (std::size_t i = 0; i < imports.unreadable.size() && i < shown; ++i) {
                std::cerr << "  " << imports.unreadable[i] << '\n';
            }
            if (imports.unreadable.size() > shown) {
                std::cerr << "  and " << imports.unreadable.size() - shown << " more\n";
            }
            return 1;
        }
        if (imports.functions.empty()) {
            std::cerr << "binary_facts: no imports found in objdump's report (or it lists them in "
                         "a form not read here)\n";
            return 1;
        }
        return print(imports.functions);
    }
    std::cerr << usage;
    return 2;
}
