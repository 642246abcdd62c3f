// What the binary checks read from GNU objdump's report of a binary
// (objdump -p -f, run in the C locale), as pure functions of its text.
#ifndef PARSE_RECORD_PARSE_OBJDUMP_HPP
#define PARSE_RECORD_PARSE_OBJDUMP_HPP

#include <string>
#include <string_view>
#include <vector>

namespace run_case {

// The properties that decide where a binary starts and how fast, one a
// line in the order objdump reports them: "format F", "architecture A",
// "executable" or "position-independent", and for an ELF file
// "interpreter" and "needs LIBRARY", for a PE file "magic (PE32)",
// "subsystem (Windows CUI) MAJOR.MINOR" and "imports DLL". Nothing where the
// text has no "file format" line (not objdump's, or in another language).
std::vector<std::string> binary_properties(std::string_view report);

// The functions that a PE file imports, as "DLL function", from the lists
// that objdump -p gives under each "DLL Name:" line. The name is read from
// the column that the list's heading calls Member-Name, wherever the
// version of binutils puts it ("Hint/Ord Member-Name" in 2.40, "Ordinal
// Hint Member-Name" in 2.44). A function's line that gives no name there
// (a number: another column's; a list without that heading) is unreadable.
struct Imports {
    std::vector<std::string> functions;
    std::vector<std::string> unreadable;
};
Imports imported_functions(std::string_view report);

} // namespace run_case

#endif
