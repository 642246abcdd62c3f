// The driver's and the binary checks' parsers, each tried on the text its
// tool prints (fixtures/, trimmed to the lines the parser reads) and on the
// ways that text goes wrong: a line cut short, another language's words,
// another version's columns. One table of cases per parser.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
// One thread runs the cases: no lock is needed, and MinGW's win32 thread
// model has no std::mutex.
#define DOCTEST_CONFIG_NO_MULTITHREADING
#include <doctest.h>

#include "../driver/parse-objdump.hpp"
#include "../driver/parsers.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A fixture's bytes, or a file of the tests beside them.
std::string fixture(const std::string &name)
{
    // The name is joined to PARSER_FIXTURES with nothing in between, so that prefix has to bring
    // its own closing slash. Binary mode keeps carriage returns and other bytes as they are on
    // every platform.
    std::ifstream file{PARSER_FIXTURES + name, std::ios::binary};
    // REQUIRE ends the test case here. Were a file that can't be opened read as empty text, the
    // rows that expect nothing from a report could pass without having tested anything.
    REQUIRE_MESSAGE(file.is_open(), "cannot open the fixture " << PARSER_FIXTURES << name);
    // Stream buffer iterators copy blanks and newlines too, which a formatted read with >> would
    // skip.
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// Splits on the newline and drops it. A newline at the end adds no empty item, a last line without
// one still counts, and empty text gives an empty list.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> found;
    std::istringstream stream{text};
    for (std::string line; std::getline(stream, line);) {
        found.push_back(line);
    }
    return found;
}

// A list as the failure's message shows it: one quoted item a line.
template <typename Items> std::string shown(const Items &items)
{
    // Lists are compared as this text, not as containers, so a failed CHECK prints both of them
    // readably. Order and duplicates therefore count for a vector, while a set arrives sorted and
    // without duplicates. An empty list becomes "{\n}".
    std::string text = "{\n";
    for (const std::string &item : items) {
        text += "  \"" + item + "\"\n";
    }
    return text + "}";
}

// The text with the first `from` replaced by `to`, which must be there.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    // The text is taken by value, so the caller's fixture stays whole for the next row. A second
    // occurrence is left alone, and some rows depend on that.
    const std::size_t at = text.find(from);
    // If a fixture changes and no longer holds the text, the failure names what was sought.
    // Without this check, replace would throw std::out_of_range at npos.
    REQUIRE_MESSAGE(at != std::string::npos, "no \"" << from << "\" to replace");
    return text.replace(at, from.size(), to);
}

} // namespace

TEST_CASE("objdump -p -f: a binary's properties")
{
    const std::string x86_64 = fixture("objdump-2.40-x86_64.txt");
    // In the order the parser has to give them, since the comparison is by position. Both PIE rows
    // share this list.
    const std::vector<std::string> pie{"format elf64-x86-64", "architecture i386:x86-64",
                                       "position-independent", "interpreter", "needs libc.so.6"};
    struct Case {
        std::string what;
        std::string report;
        std::vector<std::string> properties;
    };
    // Reports from binutils 2.40 and 2.44 must lead to the same list, so each pair of rows shares
    // one expected file, compared line by line. The two damaged rows show that properties are read
    // independently: losing the architecture's value still leaves "executable", and an unreadable
    // flags line drops "executable" but keeps the architecture.
    const std::vector<Case> cases{
        {"x86_64, binutils 2.40", x86_64, lines(fixture("../../expected/binary-linux-x86_64.txt"))},
        {"x86_64, binutils 2.44", fixture("objdump-2.44-x86_64.txt"),
         lines(fixture("../../expected/binary-linux-x86_64.txt"))},
        {"i386, binutils 2.40", fixture("objdump-2.40-i386.txt"),
         lines(fixture("../../expected/binary-linux-x86.txt"))},
        {"i386, binutils 2.44", fixture("objdump-2.44-i386.txt"),
         lines(fixture("../../expected/binary-linux-x86.txt"))},
        {"exe, binutils 2.40", fixture("objdump-2.40-exe.txt"),
         lines(fixture("../../expected/binary-windows-x86.txt"))},
        {"exe, binutils 2.44", fixture("objdump-2.44-exe.txt"),
         lines(fixture("../../expected/binary-windows-x86.txt"))},
        {"PIE with an interpreter, binutils 2.40", fixture("objdump-2.40-pie.txt"), pie},
        {"PIE with an interpreter, binutils 2.44", fixture("objdump-2.44-pie.txt"), pie},
        // objdump in French: nothing is read, rather than part of it.
        {"another language's words", fixture("objdump-2.40-x86_64-fr.txt"), {}},
        {"no report at all", "", {}},
        {"an architecture line cut short",
         replaced(x86_64, "i386:x86-64, flags 0x00000112:", ""),
         {"format elf64-x86-64", "executable"}},
        {"a flags line that is not one alone",
         replaced(x86_64, "EXEC_P, HAS_SYMS, D_PAGED", "EXEC_P, HAS_SYMS, D_PAGED (cut"),
         {"format elf64-x86-64", "architecture i386:x86-64"}},
    };
    for (const Case &c : cases) {
        // doctest prints the captured name only when a check in this scope fails. CHECK, unlike
        // REQUIRE, then goes on, so one bad row doesn't hide the rows after it.
        CAPTURE(c.what);
        CHECK(shown(run_case::binary_properties(c.report)) == shown(c.properties));
    }
}

TEST_CASE("objdump -p: the functions an exe imports")
{
    // The fixtures' lists, as the exe imports them (a part of each list).
    const std::vector<std::string> functions{"KERNEL32.dll CloseHandle",
                                             "KERNEL32.dll CreateSemaphoreW",
                                             "KERNEL32.dll DeleteCriticalSection",
                                             "KERNEL32.dll VirtualProtect",
                                             "KERNEL32.dll VirtualQuery",
                                             "KERNEL32.dll WaitForSingleObject",
                                             "KERNEL32.dll WideCharToMultiByte",
                                             "msvcrt.dll __getmainargs",
                                             "msvcrt.dll __initenv",
                                             "msvcrt.dll __mb_cur_max",
                                             "msvcrt.dll __p__acmdln",
                                             "msvcrt.dll _close",
                                             "msvcrt.dll _fdopen",
                                             "msvcrt.dll _fileno",
                                             "msvcrt.dll _read",
                                             "msvcrt.dll _write"};
    // The same imports under two column layouts: both rows that use these reports unchanged expect
    // the full list and no unreadable line.
    const std::string old_columns = fixture("objdump-2.40-exe.txt");
    const std::string new_columns = fixture("objdump-2.44-exe.txt");
    struct Case {
        std::string what;
        std::string report;
        std::vector<std::string> functions;
        // How many function lines the parser must hand back as unreadable, so that a line it can't
        // read is reported and not silently lost.
        std::size_t unreadable;
    };
    // The offsets follow the list above: its first 7 entries are KERNEL32.dll's and the other 9
    // msvcrt.dll's. Replacing only the first "Member-Name" spoils one DLL's table, which leaves 9
    // functions read and 7 lines unreadable. The nested replacement changes both headings, since
    // the outer call finds the second once the inner has rewritten the first, so all 16 lines are
    // unreadable. With every heading in French no table is recognised, hence 0 and 0.
    const std::vector<Case> cases{
        {"binutils 2.40: Hint/Ord Member-Name", old_columns, functions, 0},
        {"binutils 2.44: Ordinal Hint Member-Name", new_columns, functions, 0},
        // 2.44's lines under 2.40's heading: the column named Member-Name
        // holds the hint, a number, which is no function's name.
        {"the hint in the name's column",
         replaced(replaced(new_columns, "Ordinal  Hint  Member-Name",
                           "Hint/Ord Member-Name Bound-To Extra"),
                  "Ordinal  Hint  Member-Name", "Hint/Ord Member-Name Bound-To Extra"),
         {},
         functions.size()},
        // Turkish names the columns in its words, French the DLLs too.
        {"a heading in another language", replaced(old_columns, "Member-Name", "Üye-Adı"),
         std::vector<std::string>(functions.begin() + 7, functions.end()), 7},
        {"every heading in another language", fixture("objdump-2.40-exe-imports-fr.txt"), {}, 0},
        {"a function's line cut short",
         replaced(old_columns, "\t113384\t  136  CloseHandle", "\t113384\t"),
         std::vector<std::string>(functions.begin() + 1, functions.end()), 1},
    };
    for (const Case &c : cases) {
        CAPTURE(c.what);
        // Both halves of the result are checked: the names alone would not tell a line reported as
        // unreadable from one that was dropped.
        const run_case::Imports imports = run_case::imported_functions(c.report);
        CHECK(shown(imports.functions) == shown(c.functions));
        CHECK_MESSAGE(imports.unreadable.size() == c.unreadable, shown(imports.unreadable));
    }
}

TEST_CASE("strace: the calls a trace shows")
{
    const std::string stdio = fixture("strace-stdio.txt");
    const std::string injected = fixture("strace-injected.txt");
    const std::string files = fixture("strace-files.txt");
    // A write to descriptor 2. It is put before other traces to show that standard error is
    // counted as a write call but is not taken for standard output.
    const std::string error_write = "write(2, \"parse_record: cannot write to st\"..., 46) = 46\n";

    // Each line of this fixture is a call on standard input or output, so the filter must return
    // it byte for byte. In the next check the write to descriptor 2 goes, while the read from
    // descriptor 0 stays in its place.
    CHECK(run_case::traced_stdio(stdio) == stdio);
    CHECK(run_case::traced_stdio(error_write + "read(0, \"a\\n\", 4096) = 2\n" + stdio) ==
          "read(0, \"a\\n\", 4096) = 2\n" + stdio);
    CHECK(run_case::traced_injected(stdio).empty());
    // The injected call comes back as its whole line, marker included, but without a newline at
    // the end. A trace with no injected call gives an empty string.
    CHECK(run_case::traced_injected(injected) ==
          "write(1, \"First string : AAA\\n\", 19)    = -1 EIO (Input/output error) (INJECTED)");

    // nth counts writes to standard output from 1. call is that write's position among the write
    // calls to any descriptor, or 0 if there are too few. to_stdout is how many writes to standard
    // output were seen by the time the search stopped.
    struct Nth {
        std::string what;
        std::string trace;
        int nth;
        int call;
        int to_stdout;
    };
    // With the error write in front, the second write to standard output is the third write call,
    // so nth 2 gives call 3 and to_stdout 2. The cut line "write(1" still counts as a call, which
    // moves the first whole write to call 2, but it doesn't raise to_stdout.
    const std::vector<Nth> writes{
        {"the first write", stdio, 1, 1, 1},
        {"the last write", stdio, 4, 4, 4},
        {"one more than there are", stdio, 5, 0, 4},
        {"after a write to standard error", error_write + stdio, 2, 3, 2},
        {"a line cut short is no write to standard output", "write(1\n" + stdio, 1, 2, 1},
    };
    for (const Nth &w : writes) {
        CAPTURE(w.what);
        // No row expects -1, so a parser that never sets its output argument fails the second
        // check.
        int to_stdout = -1;
        CHECK(run_case::nth_stdout_write(w.trace, w.nth, to_stdout) == w.call);
        CHECK(to_stdout == w.to_stdout);
    }

    // Paths and calls are kept apart because a line can give one without the other. As sets, they
    // say nothing of order or of how often a call was made.
    struct Named {
        std::string what;
        std::string trace;
        std::set<std::string> paths;
        std::set<std::string> calls;
    };
    // The first execve, which starts the traced program, counts as a call but its path is not
    // listed; a later execve adds its path, here /bin/sh. A path with no closing quote is dropped
    // while its call is kept. Resumed, signal and exit lines must not add names of their own.
    const std::vector<Named> named{
        {"a trace with -f", files, {"/proc/self/exe"}, {"execve", "newfstatat", "readlink"}},
        {"a second execve names what it runs",
         files + "24661 execve(\"/bin/sh\", [\"sh\"], 0x5 /* 1 var */) = 0\n",
         {"/proc/self/exe", "/bin/sh"},
         {"execve", "newfstatat", "readlink"}},
        {"a call that resumes, a signal, an end",
         "24660 openat(AT_FDCWD, \"/etc/x\", O_RDONLY <unfinished ...>\n"
         "24660 <... openat resumed>) = 3\n"
         "24660 --- SIGCHLD {si_signo=SIGCHLD} ---\n"
         "24660 +++ exited with 0 +++\n",
         {"/etc/x"},
         {"openat"}},
        {"a line cut short in its path", "24660 openat(AT_FDCWD, \"/etc/cut\n", {}, {"openat"}},
        {"a network call names no path",
         "24660 socket(AF_UNIX, SOCK_STREAM, 0) = 3\n",
         {},
         {"socket"}},
    };
    for (const Named &n : named) {
        CAPTURE(n.what);
        CHECK(shown(run_case::traced_paths(n.trace)) == shown(n.paths));
        CHECK(shown(run_case::traced_calls(n.trace)) == shown(n.calls));
    }
}

TEST_CASE("/proc/self/mountinfo: the mount points")
{
    const std::string mountinfo = fixture("mountinfo.txt");
    struct Case {
        std::string what;
        std::string text;
        std::vector<std::string> points;
    };
    // The mount point is the fifth field, after the root within the mounted file system. "52 51
    // 254:0 /" ends at the fourth, so it must add nothing; taking that root for a mount point
    // would list "/" twice. "\040" is octal for 32, a blank, whereas "\04x" is no full escape and
    // stays as written.
    const std::vector<Case> cases{
        {"a blank as \\040",
         mountinfo,
         {"/", "/proc", "/sys", "/work/h-parsers/build/fx/mnt/with space"}},
        {"a line cut short",
         "52 51 254:0 /\n" + mountinfo.substr(0, mountinfo.find('\n') + 1),
         {"/"}},
        {"a backslash without three octal digits",
         "72 52 0:44 / /a\\04x rw - tmpfs none rw\n",
         {"/a\\04x"}},
        {"no newline at the end", "54 52 0:24 / /proc rw,relatime - proc proc rw", {"/proc"}},
    };
    for (const Case &c : cases) {
        CAPTURE(c.what);
        CHECK(shown(run_case::mountinfo_points(c.text)) == shown(c.points));
    }
}

TEST_CASE("/proc/self/fdinfo: the locks held")
{
    const std::string ofd = fixture("fdinfo-ofd-lock.txt");
    const std::string posix = fixture("fdinfo-posix-lock.txt");
    // The text before the first lock line, used both as the report with no lock and as the start
    // of the one whose lock line is cut.
    const std::string no_lock = ofd.substr(0, ofd.find("lock:"));
    struct Case {
        std::string what;
        std::string text;
        std::string locks;
    };
    // Of each lock line the kind, mode, access and range are kept, with single blanks between
    // them; the number, process id and device with inode are dropped. So "2: FLOCK  ADVISORY
    // WRITE 24660 fe:00:5571731 0 EOF" becomes "FLOCK ADVISORY WRITE 0-EOF". A line with "->" is a
    // waiting request and is left out. A line that can't be read comes back raw, tab and double
    // blank included, so it can't pass for "none".
    const std::vector<Case> cases{
        {"an open file description lock", ofd, "OFDLCK ADVISORY WRITE 0-9"},
        {"a POSIX lock", posix, "POSIX ADVISORY READ 10-19"},
        {"none", no_lock, "none"},
        {"two", ofd + "lock:\t2: FLOCK  ADVISORY  WRITE 24660 fe:00:5571731 0 EOF\n",
         "OFDLCK ADVISORY WRITE 0-9, FLOCK ADVISORY WRITE 0-EOF"},
        {"one waited for is not held",
         ofd + "lock:\t1: -> OFDLCK ADVISORY  WRITE -1 fe:00:5571731 0 9\n",
         "OFDLCK ADVISORY WRITE 0-9"},
        {"a line cut short shows whole", no_lock + "lock:\t1: OFDLCK ADVISORY  WRITE -1\n",
         "lock:\t1: OFDLCK ADVISORY  WRITE -1"},
    };
    for (const Case &c : cases) {
        CAPTURE(c.what);
        CHECK(run_case::fdinfo_locks(c.text) == c.locks);
    }
}

TEST_CASE("/proc/sysvipc: the objects and what only their own calls change")
{
    const std::string shm = fixture("sysvipc-shm.txt");
    // The first line with its newline, so that a row written out in the table below can be put
    // straight after it.
    const std::string heading = shm.substr(0, shm.find('\n') + 1);
    // Process ids, the attach count and times are left out, as they change when the segment is
    // merely used.
    const std::string segment =
        "key=1746138656 shmid=0 perms=644 size=4096 uid=0 gid=0 cuid=0 cgid=0";
    using Objects = std::map<std::string, std::string>;
    // An empty creator asks for every object. Otherwise it is matched against cuid, not uid. The
    // map goes from an object's id to its remaining state as name=value pairs.
    struct Case {
        std::string what;
        std::string table;
        std::string creator;
        Objects objects;
    };
    // The row with uid 1000 and cuid 0 must be found for creator "0", which a match on uid would
    // miss. The cut row ends before cuid, so its creator is unknown: it is listed even for "1000",
    // with the three columns it has, and not passed over.
    const std::vector<Case> cases{
        {"a shared memory segment", shm, "", {{"0", segment}}},
        {"a semaphore set",
         fixture("sysvipc-sem.txt"),
         "",
         {{"0", "key=336398204 semid=0 perms=644 nsems=2 uid=0 gid=0 cuid=0 cgid=0"}}},
        {"a message queue, without its counts",
         fixture("sysvipc-msg.txt"),
         "",
         {{"0", "key=988855605 msqid=0 perms=644 uid=0 gid=0 cuid=0 cgid=0"}}},
        {"made by the user asked for", shm, "0", {{"0", segment}}},
        {"made by another user", shm, "1000", {}},
        // IPC_SET gives an object to another owner; its creator stays.
        {"made by the user asked for, owned by another",
         heading + "1746138656          0   644                  4096 30665     0      0  1000     "
                   "0     0     0          0          0 1799014357                     0       "
                   "              0\n",
         "0",
         {{"0", "key=1746138656 shmid=0 perms=644 size=4096 uid=1000 gid=0 cuid=0 cgid=0"}}},
        {"none", heading, "", {}},
        {"no table at all", "", "", {}},
        {"a line cut short still shows",
         heading + "1746138656          0   644\n",
         "1000",
         {{"0", "key=1746138656 shmid=0 perms=644"}}},
    };
    for (const Case &c : cases) {
        CAPTURE(c.what);
        // shown() needs items that are strings, so each pair becomes one, such as "0: key=...". A
        // std::map is walked in key order, which puts both sides in the same order.
        const auto listed = [](const Objects &objects) {
            std::vector<std::string> list;
            for (const auto &[id, state] : objects) {
                list.push_back(id);
                list.back() += ": ";
                list.back() += state;
            }
            return shown(list);
        };
        CHECK(listed(run_case::sysv_objects(c.table, c.creator)) == listed(c.objects));
    }
}

TEST_CASE("Wine's saved registry: one text a key")
{
    const std::string user = fixture("registry-user.txt");
    const std::map<std::string, std::string> keys = run_case::registry_keys(user, "HKU", true);
    // Three keys and the header, the text before the first key, which gets an entry of its own.
    CHECK(keys.size() == 4);
    CHECK(keys.at("HKU (header)") == user.substr(0, user.find("\n[") + 1));
    // The name in the map has single backslashes and the root in front, while the text under it
    // stays as saved: doubled backslashes, the number after the bracket, the time line and the
    // blank line at the end.
    CHECK(keys.at("HKU\\Environment") == "[Environment] 1799013221\n#time=1dd9bcce5465adc\n"
                                         "\"TEMP\"=\"C:\\\\users\\\\root\\\\Temp\"\n"
                                         "\"TMP\"=\"C:\\\\users\\\\root\\\\Temp\"\n\n");
    CHECK(keys.count("HKU\\AppEvents\\Schemes\\Apps\\Explorer\\Navigating\\.Current") == 1);
    CHECK(keys.count("HKU\\Control Panel\\Accessibility\\AudioDescription") == 1);

    // The device tree is left out where asked, and only it.
    const std::string machine = fixture("registry-machine.txt");
    const std::string computer = "HKLM\\System\\CurrentControlSet\\Control\\ComputerName\\"
                                 "ComputerName";
    const std::string disks = "HKLM\\System\\CurrentControlSet\\Control\\Class\\"
                              "{4d36e967-e325-11ce-bfc1-08002be10318}";
    // The flag decides whether device keys are left out: the same text gives 4 entries without it
    // and 2 with it.
    const std::map<std::string, std::string> all = run_case::registry_keys(machine, "HKLM", false);
    const std::map<std::string, std::string> some = run_case::registry_keys(machine, "HKLM", true);
    CHECK(all.size() == 4);
    CHECK(all.count(disks) == 1);
    CHECK(some.size() == 2);
    CHECK(some.count(disks) == 0);
    // Leaving device keys out must not change the text of a key that stays, for instance by adding
    // a skipped key's lines to it.
    CHECK(some.at(computer) == all.at(computer));

    // A key's line cut short before its "]" is no key: its text goes with
    // the key before, where a change still shows.
    const std::string cut = user + "[Software\\\\Wi";
    CHECK(run_case::registry_keys(cut, "HKU", true).at("HKU\\Environment") ==
          keys.at("HKU\\Environment") + "[Software\\\\Wi");

    // Paths are given without the root and with single backslashes, unlike the keys of the map
    // above.
    struct Path {
        std::string path;
        bool device;
    };
    // Whole path components must match: "Enum" and what lies below it count, "EnumX" and "ClassX"
    // don't. A numbered control set is treated like CurrentControlSet, and "Enum" outside System
    // is no device tree.
    const std::vector<Path> paths{
        {R"(System\CurrentControlSet\Enum)", true},
        {R"(System\CurrentControlSet\Enum\Root\x)", true},
        {R"(System\ControlSet001\Control\DeviceClasses\{x})", true},
        {R"(System\CurrentControlSet\Control\Class\{x})", true},
        {R"(System\CurrentControlSet\EnumX)", false},
        {R"(System\CurrentControlSet\Control\ClassX)", false},
        {R"(Software\Enum)", false},
    };
    for (const Path &p : paths) {
        CAPTURE(p.path);
        CHECK(run_case::is_device_tree(p.path) == p.device);
    }
}

TEST_CASE("a binary's bytes: the names of variables")
{
    using namespace std::string_literals;
    struct Case {
        std::string what;
        std::string bytes;
        std::set<std::string> names;
    };
    // The s suffix keeps the NULs inside each literal; built from a plain char pointer, a string
    // would end at the first one. "ab" is too short, while the three characters of "_x1" are
    // enough. In the odd row the NUL unit is bytes 1 and 2 and "L" starts at byte 3, so a scan of
    // even offsets alone would miss LANG. In the last row the bytes 00 01 form a unit that isn't
    // NUL, so TZ_ has no start.
    const std::vector<Case> cases{
        {"single bytes between NULs", "\0PATH\0_x1\0HOME_2\0"s, {"PATH", "_x1", "HOME_2"}},
        {"too short, a digit first, not a name's",
         "\0ab\0"
         "9ab\0a-b\0"s,
         {}},
        {"not ended by a NUL", "\0PATH"s, {}},
        {"UTF-16LE, even offsets", "\0\0T\0Z\0_\0\0\0"s, {"TZ_"}},
        {"UTF-16LE, odd offsets", "x\0\0L\0A\0N\0G\0\0\0"s, {"LANG"}},
        {"UTF-16LE after a unit not NUL", "\0\x01T\0Z\0_\0\0\0"s, {}},
    };
    for (const Case &c : cases) {
        CAPTURE(c.what);
        CHECK(shown(run_case::variable_names(c.bytes)) == shown(c.names));
    }
}
