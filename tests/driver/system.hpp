// run_case: the caller's system as facts, taken before and after a case so
// that what the program left there shows: the case's folders and the shared
// ones (folders.hpp), and what the program shares with every other program
// on the machine and which outlives it, its lasting objects.
//
// Lasting objects: on Linux the kernel's (System V semaphores, shared
// memory and message queues; POSIX shared memory and named semaphores in
// /dev/shm, and message queues in their own file system). As root, where
// it can have a mount namespace of its own, the driver has its own System
// V objects and queues (driver-linux.cpp); /dev/shm stays the machine's,
// and so, as another user, does everything here: another program that
// makes or removes such an object meanwhile fails the case, naming it.
// Under Wine the prefix's registry as the registry itself saves it
// (through Wine's server, not Wine's files, which the server writes when
// it pleases), with its notice of a change under HKEY_USERS for the
// volatile keys that a save leaves out. A real Windows changes its
// registry all the time, so there the case's own folders stand for it.
#ifndef PARSE_RECORD_SYSTEM_HPP
#define PARSE_RECORD_SYSTEM_HPP

#include "case.hpp"
#include "facts.hpp"

#include <filesystem>

namespace run_case {

namespace fs = std::filesystem;

// All that the driver watches of the system for a case in `folders`.
Facts watched_system(const Folders &folders);

// The platform's lasting objects; `scratch` is a folder of the driver's
// own, outside the ones watched, for files it needs on the way.
Facts lasting_objects(const fs::path &scratch);

} // namespace run_case

#endif
