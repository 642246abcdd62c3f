// run_case: what the driver reads from the text that tools and the system
// print (strace's trace, /proc's tables, Wine's saved registry) and from
// the program's binary, as pure functions of that text, so that each one is
// tried on real output (tests/unit) apart from the cases.
#ifndef PARSE_RECORD_PARSERS_HPP
#define PARSE_RECORD_PARSERS_HPP

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace run_case {

// strace's trace, one call a line as `strace -o FILE` writes it (with -f,
// each line starts with the process's number).

// Which call of a trace of write calls alone is the `nth` write to
// standard output, counting from 1; 0 where the trace holds fewer.
// `to_stdout` is set to the number of writes to standard output seen.
int nth_stdout_write(std::string_view trace, int nth, int &to_stdout);
// The paths that the calls name (the first string of each call), but for
// the first execve, the start of the traced program itself.
std::set<std::string> traced_paths(std::string_view trace);
// The names of the calls begun in a trace ("openat", "socket").
std::set<std::string> traced_calls(std::string_view trace);
// The lines of the reads of standard input and writes to standard output,
// each with its newline.
std::string traced_stdio(std::string_view trace);
// The first call that strace made fail (marked "(INJECTED)"), or "".
std::string traced_injected(std::string_view trace);

// The mount points in /proc/self/mountinfo's text: each line's fifth
// field, with its blanks and the like decoded from \ooo. A line with fewer
// fields names none.
std::vector<std::string> mountinfo_points(std::string_view mountinfo);

// The locks held that /proc/<pid>/fdinfo/<fd>'s text lists, without their
// owners' numbers or the file's device and inode, which move from run to
// run: "OFDLCK ADVISORY WRITE 0-9", joined by ", "; "none" where it lists
// none. A lock that is waited for ("->") is not held. A lock line cut
// short is kept whole, so that it still shows.
std::string fdinfo_locks(std::string_view fdinfo);

// The System V objects that one of /proc/sysvipc's tables (shm, sem, msg)
// lists under its heading line, each by its id (the second column; a line
// without one, by the line), with the columns that only a call on the
// object itself changes: "key=K shmid=I perms=P size=S uid=U gid=G cuid=C
// cgid=D". Not its times, last users or counts of messages and
// attachments, which move as its users use it. Where `creator` is not
// empty, only the objects whose cuid is not another user's.
std::map<std::string, std::string> sysv_objects(std::string_view table, const std::string &creator);

// Whether a registry key's path (below HKEY_LOCAL_MACHINE) lies in the
// device tree, which Wine's plug and play service writes in its own time.
bool is_device_tree(std::string_view path);
// The keys of Wine's saved registry text, each "ROOT\path" with its line
// and the lines of its values, as Wine writes them; the lines before the
// first key under "ROOT (header)". With `without_devices`, the keys of the
// device tree are left out.
std::map<std::string, std::string> registry_keys(std::string_view saved, const std::string &root,
                                                 bool without_devices);

// The strings in a binary's bytes that could name a variable: a letter or
// '_', then letters, digits and '_', standing alone between two NULs, as
// single bytes or as UTF-16LE units (Windows' W functions take names so),
// at either parity of the offsets.
std::set<std::string> variable_names(std::string_view bytes);

} // namespace run_case

#endif
