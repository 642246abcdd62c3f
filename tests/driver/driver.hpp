// run_case: the driver's own process, set up once at its start, and what it
// hands on to the program: its environment, and a working folder it cannot
// write to.
#ifndef PARSE_RECORD_DRIVER_HPP
#define PARSE_RECORD_DRIVER_HPP

#include "case.hpp"
#include "handle.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace run_case {

namespace fs = std::filesystem;

// Readies the driver's own process before anything else: a descriptor it
// opens never lands on a standard stream that its caller left closed; the
// signals that its own writes may raise are ignored (Linux: SIGPIPE, where
// the feeder of an endless input outlives the program's reading, and
// SIGXFSZ); an interrupt ends what it started; and on Linux, where it
// can, mount and IPC namespaces and a /dev/shm of its own (as an ordinary
// user in a user namespace of its own), for ReadOnlyFolder and so that the
// lasting objects watched are the program's alone (isolation-linux.hpp).
// `args` are the driver's, whose paths stay reachable.
// Windows: nothing of the kind is needed.
void prepare_driver(const std::vector<std::string> &args);

// Holds the case's work folder for this run, for as long as the handle
// lives: another run of the suite in the same build (a second ctest) that
// comes to the same case waits, saying so, rather than share its folders.
Handle hold_work_folder(const fs::path &work);

// The program's environment, NAME=VALUE: the platform's fixed variables for
// the case's folders (none for an empty environment), those of the driver's
// that the sanitizers and Wine need, and `own` on top.
std::vector<std::string> environment(const Folders &folders, bool empty,
                                     const std::vector<std::string> &own);

// A folder made one that the program cannot write to, for as long as this
// lives: by its mode, and as root (whom a mode does not stop) by a read-only
// bind mount too in the driver's own mount namespace; Skip where neither can be
// had. Windows closes a folder to writes by its access control list, which
// the driver does not set: there it throws Skip.
class ReadOnlyFolder {
  public:
    explicit ReadOnlyFolder(fs::path folder);
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder(ReadOnlyFolder &&) = delete;
    ReadOnlyFolder &operator=(ReadOnlyFolder &&) = delete;
    // Gives the folder back as it was, its whole mode, so that the next run
    // can empty it and its mode's fact holds.
    ~ReadOnlyFolder();

  private:
    void restore_mode() const; // Linux
    fs::path folder_;
    [[maybe_unused]] fs::perms mode_{fs::perms::none}; // Linux's; Windows changes none
    [[maybe_unused]] bool mounted_{false};             // Linux's mount; Windows makes none
};

// The driver's arguments, after its own name, as UTF-8 text: on Windows
// from its UTF-16 command line, since main's are in the ANSI code page.
std::vector<std::string> driver_arguments(int argc, char **argv);

// The parts of the environment that differ by platform.
// The driver's own environment, NAME=VALUE.
std::vector<std::string> driver_environment();
// The names of the driver's variables that every program gets.
const std::vector<std::string> &kept_variables();
// The variables that every program starts from here, for its folders.
std::vector<std::string> fixed_variables(const Folders &folders);
// Whether variable names are the same whatever their case (Windows).
bool names_ignore_case();

} // namespace run_case

#endif
