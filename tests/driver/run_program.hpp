// run_case: one run of the program, with the streams its setup's modes
// give it, watched until it and all it started have gone.
#ifndef PARSE_RECORD_RUN_PROGRAM_HPP
#define PARSE_RECORD_RUN_PROGRAM_HPP

#include "case.hpp"

namespace run_case {

// Runs the program once as `setup` says and returns what it did. While it
// runs, a thread serves each stream's other end (reads standard error and
// output wherever the driver holds them, feeds an endless standard input).
// The driver holds a copy of each handle it gives the program, as the
// caller's shell does, and after the run what the system reports of each,
// of the terminal or console and of the process group's leader must be as
// it was. The program runs in `setup.folders.run`, in a process group
// (Linux) or job object (Windows) of its own, which is ended when it ends
// or when `time_limit` is up, so nothing that it started outlives the run;
// a process of it that is still running when the program has ended is
// reported.
Outcome run(const Setup &setup);

} // namespace run_case

#endif
