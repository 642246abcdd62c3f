// run_case: the caller's system as facts, taken before and after a case so
// that what the program left there shows: the case's folders and the shared
// ones, walked alike (system.cpp, with each platform's shared folders and
// times), and what the program shares with every other program
// on the machine and which outlives it, its lasting objects.
//
// Lasting objects: on Linux the kernel's (System V semaphores, shared
// memory and message queues; POSIX shared memory and named semaphores in
// /dev/shm, and message queues in their own file system; the driver has
// its own of each where it can, isolation-linux.hpp). Under Wine the prefix's registry
// as the registry itself saves it (through Wine's server, not Wine's files,
// which the server writes when it pleases), with its notice of a change
// under HKEY_USERS for the volatile keys that a save leaves out. A real
// Windows changes its registry all the time, so there the case's own
// folders stand for it.
#ifndef PARSE_RECORD_SYSTEM_HPP
#define PARSE_RECORD_SYSTEM_HPP

#include "case.hpp"
#include "facts.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace run_case {

namespace fs = std::filesystem;

// All that the driver watches of the system for a case in `folders`.
Facts watched_system(const Folders &folders);

// The folders.
// Every path under `folder` and the folder itself, with its kind, mode, size
// and time (and where `contents`, a file's contents), one fact a path, named by
// it. A folder's own time moves when an entry is made or removed in it, so
// a scratch file made and removed shows too. What the walk leaves aside is
// a fact by name alone, and the walk does not go into it.
Facts folder_facts(const fs::path &folder, bool contents);

// The folder itself by its mode and time, and each entry in it by name, a
// file by its mode, size and time too, without going into the folders in it or reading
// a file: for the folder a program lies in, a build's, in which CTest, the
// driver and Wine write only further down. A file that the program made,
// grew or made and removed beside itself shows.
Facts entry_facts(const fs::path &folder);

// When a file or folder was last modified, as finely as the system keeps it
// (MinGW's standard library gives whole seconds only).
std::string modified_time(const fs::path &path);
// The folders outside the case's that the program shares with every other
// program, walked whole without the files' contents (C: holds hundreds of
// megabytes): under Wine, the prefix's drive C:. None on Linux, where every other
// program changes /tmp: the opens check, which traces every path the
// program names, stands for them.
std::vector<fs::path> shared_folders();
// Whether the walk leaves `path` aside: a link (Wine links the user's shell
// folders to the Unix home, which would be walked again through each), or a
// folder that the platform writes in its own time (Wine's C:\windows\inf).
bool is_left_aside(const fs::path &path);

// The platform's lasting objects; `scratch` is a folder of the driver's
// own, outside the ones watched, for files it needs on the way.
Facts lasting_objects(const fs::path &scratch);

// Why a change of the lasting object `fact` may be another process's rather
// than the program's, where the driver watches the machine's objects of its
// user, having none of its own; nothing where the driver can tell.
std::string unattributed(const std::string &fact);

} // namespace run_case

#endif
