// run_case: the program's process, started from a plain request, in a
// process group (Linux) or job object (Windows) of its own.
#ifndef PARSE_RECORD_PROCESS_HPP
#define PARSE_RECORD_PROCESS_HPP

#include "facts.hpp"
#include "handle.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace run_case {

namespace fs = std::filesystem;

// Whether a process can be started under a file size limit: Linux's
// RLIMIT_FSIZE; Windows has none for one process.
#ifdef _WIN32
constexpr bool has_file_size_limit = false;
#else
constexpr bool has_file_size_limit = true;
#endif

// A process that leads the process group the program joins, as a shell's
// pipeline's first command leads it, and that must outlive the program.
// Windows has no process groups to share (what a program can end of its
// caller's there is what shares its console): there it throws Skip.
class GroupLeader {
  public:
    GroupLeader();
    GroupLeader(const GroupLeader &) = delete;
    GroupLeader &operator=(const GroupLeader &) = delete;
    GroupLeader(GroupLeader &&) = delete;
    GroupLeader &operator=(GroupLeader &&) = delete;
    ~GroupLeader();
    // Whether it still runs, or how it ended.
    [[nodiscard]] Facts facts() const;
    [[nodiscard]] long id() const;

  private:
    struct Native;
    std::unique_ptr<Native> native_;
};

// A handle that the program gets, as its descriptor `number`: 0 to 2 are its
// standard streams; a higher one is, on Windows, the C runtime's (passed in
// STARTUPINFO's lpReserved2, as the runtime's own spawn passes it).
struct GivenHandle {
    int number{0};
    Handle::Native handle{Handle::none};
};

// How to start the program. It gets exactly the handles named, and no
// other of the driver's; a standard stream not named is closed.
struct StartRequest {
    fs::path program;                     // Linux looks it up on the driver's PATH
    std::vector<std::string> arguments;   // argv, argv[0] first
    std::vector<std::string> environment; // NAME=VALUE
    fs::path folder;                      // its working folder
    std::vector<GivenHandle> handles;
    const GroupLeader *group{nullptr}; // the group it joins; none: one of its own
    bool sigpipe_ignored{false};       // Windows has no SIGPIPE, and throws Skip
    std::uintmax_t file_size_limit{0}; // 0: none; see has_file_size_limit
    bool console{false};               // Windows: it shares the driver's console
    // It may open no descriptor beyond its handles (Linux: RLIMIT_NOFILE);
    // Windows has no such limit, and throws Skip.
    bool few_descriptors{false};
    // Windows: it starts alone on a console of its own, as Explorer starts
    // a console program; Linux has no consoles, and throws Skip.
    bool new_console{false};
    // Linux: the terminal whose foreground job it is made as it starts, as a
    // shell makes it; none: it starts in the background of its terminal, if
    // it has one.
    Handle::Native foreground_of{Handle::none};
};

// The program, from its start until it and all it started are ended.
class Process {
  public:
    explicit Process(const StartRequest &request);
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    Process(Process &&) = delete;
    Process &operator=(Process &&) = delete;
    // Ends its group or job, if end_all has not.
    ~Process();
    // Waits until the program ends or stops (as a background job does at
    // SIGTTOU) or the deadline passes; returns whether it did. It is not
    // reaped, so that its group cannot be taken over.
    [[nodiscard]] bool wait_until(std::chrono::steady_clock::time_point deadline) const;
    // Whether it has ended or stopped, without waiting; from any thread.
    [[nodiscard]] bool has_ended() const;
    // The processes of its group or job other than itself still running,
    // each " <id> (<name>)" where the name is known.
    [[nodiscard]] std::string others_running() const;
    // Ends its group or job and reaps it.
    void end_all();
    // "exit N", "killed by SIGNAME" or "stopped by SIGNAME", once it has
    // ended or stopped.
    [[nodiscard]] std::string result() const;

  private:
    struct Native;
    std::unique_ptr<Native> native_;
};

} // namespace run_case

#endif
