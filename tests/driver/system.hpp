// run_case: the caller's system as facts, taken before and after a case so
// that what the program left there shows: the case's folders and the shared
// ones (folders.hpp), and what the program shares with every other program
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

namespace run_case {

namespace fs = std::filesystem;

// All that the driver watches of the system for a case in `folders`.
Facts watched_system(const Folders &folders);

// The platform's lasting objects; `scratch` is a folder of the driver's
// own, outside the ones watched, for files it needs on the way.
Facts lasting_objects(const fs::path &scratch);

// Why a change of the lasting object `fact` may be another process's rather
// than the program's, where the driver watches the machine's objects of its
// user, having none of its own; nothing where the driver can tell.
std::string unattributed(const std::string &fact);

} // namespace run_case

#endif
