// run_case's POSIX half: starts the program with posix_spawn, with the
// case's file descriptors as its standard streams, in a process group of its
// own.

#include "run_case.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// POSIX leaves it to the program to declare.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables,readability-redundant-declaration)
extern char **environ;

namespace run_case {

namespace {

constexpr std::size_t chunk_size = 4096;

// Variables that an empty environment keeps: the sanitizers read their
// options from them.
constexpr std::array<std::string_view, 3> kept_variables{"ASAN_OPTIONS", "LSAN_OPTIONS",
                                                         "UBSAN_OPTIONS"};

// A thread that is joined when it goes out of scope.
class Worker {
  public:
    explicit Worker(std::function<void()> job) : thread_{std::move(job)} {}
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    Worker(Worker &&) = delete;
    Worker &operator=(Worker &&) = delete;
    ~Worker() { thread_.join(); }

  private:
    std::thread thread_;
};

// An owned file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_{fd} {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_{std::exchange(other.fd_, -1)} {}
    Fd &operator=(Fd &&other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() { reset(); }
    [[nodiscard]] int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_{-1};
};

// Every descriptor the driver opens is close-on-exec: the program gets only
// the three that the file actions give it.
Fd open_file(const fs::path &path, int flags)
{
    constexpr mode_t mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open's mode is variadic
    Fd fd{open(path.c_str(), flags | O_CLOEXEC, mode)};
    if (fd.get() < 0) {
        throw Broken{"cannot open " + path.string()};
    }
    return fd;
}

std::pair<Fd, Fd> make_pipe()
{
    std::array<int, 2> ends{-1, -1};
    if (pipe(ends.data()) != 0) {
        throw Broken{"cannot make a pipe"};
    }
    Fd read_end{ends[0]};
    Fd write_end{ends[1]};
    for (const int fd : ends) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return {std::move(read_end), std::move(write_end)};
}

std::string signal_name(int signal)
{
    constexpr std::array<std::pair<int, std::string_view>, 8> names{{{SIGPIPE, "SIGPIPE"},
                                                                     {SIGABRT, "SIGABRT"},
                                                                     {SIGSEGV, "SIGSEGV"},
                                                                     {SIGBUS, "SIGBUS"},
                                                                     {SIGILL, "SIGILL"},
                                                                     {SIGFPE, "SIGFPE"},
                                                                     {SIGKILL, "SIGKILL"},
                                                                     {SIGXFSZ, "SIGXFSZ"}}};
    for (const auto &[number, name] : names) {
        if (number == signal) {
            return std::string{name};
        }
    }
    return "signal " + std::to_string(signal);
}

std::string name_of(std::string_view assignment)
{
    return std::string{assignment.substr(0, assignment.find('='))};
}

std::vector<std::string> environment(const Setup &setup)
{
    std::vector<std::string> entries;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): environ is C's
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text{*entry};
        const std::string name = name_of(text);
        const bool kept =
            std::find(kept_variables.begin(), kept_variables.end(), name) != kept_variables.end();
        const bool replaced =
            std::any_of(setup.env.begin(), setup.env.end(),
                        [&name](const std::string &extra) { return name_of(extra) == name; });
        if ((kept || !setup.empty_env) && !replaced) {
            entries.push_back(text);
        }
    }
    entries.insert(entries.end(), setup.env.begin(), setup.env.end());
    return entries;
}

std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> out;
    out.reserve(texts.size() + 1);
    for (std::string &text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// Spawn's own state, released however the spawn goes.
struct SpawnState {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnState()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    SpawnState(const SpawnState &) = delete;
    SpawnState &operator=(const SpawnState &) = delete;
    SpawnState(SpawnState &&) = delete;
    SpawnState &operator=(SpawnState &&) = delete;
    ~SpawnState()
    {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
};

// The program's end of its standard input, and the driver's where it is a pipe.
std::pair<Fd, Fd> child_stdin(const Setup &setup)
{
    switch (setup.in) {
    case Stdin::empty:
        return {open_file("/dev/null", O_RDONLY), Fd{}};
    case Stdin::closed:
        break;
    case Stdin::endless:
    case Stdin::silent:
        return make_pipe();
    }
    return {};
}

Fd child_stdout(const Setup &setup)
{
    switch (setup.out) {
    case Stdout::file:
    case Stdout::limited:
        return open_file(setup.stdout_file, O_WRONLY | O_CREAT | O_TRUNC);
    case Stdout::gone:
        return std::move(make_pipe().second);
    case Stdout::closed:
        break;
    case Stdout::readonly:
        open_file(setup.stdout_file, O_WRONLY | O_CREAT | O_TRUNC).reset();
        return open_file(setup.stdout_file, O_RDONLY);
    case Stdout::full:
        if (access("/dev/full", W_OK) != 0) {
            throw Skip{"this system has no /dev/full"};
        }
        return open_file("/dev/full", O_WRONLY);
    case Stdout::lines:
        throw Skip{"a pipe that keeps each write apart is Windows'; here strace shows the writes"};
    }
    return Fd{};
}

// Starts the program with the given standard streams (-1: none).
pid_t start(const Setup &setup, const Fd &in, const Fd &out, const Fd &err)
{
    SpawnState spawn;
    const std::array<std::pair<const Fd *, int>, 3> streams{
        {{&in, STDIN_FILENO}, {&out, STDOUT_FILENO}, {&err, STDERR_FILENO}}};
    for (const auto &[fd, target] : streams) {
        if (fd->get() < 0) {
            posix_spawn_file_actions_addclose(&spawn.actions, target);
        } else {
            posix_spawn_file_actions_adddup2(&spawn.actions, fd->get(), target);
        }
    }

    // The driver ignores SIGPIPE (its feeder outlives the program's reading),
    // and an ignored signal stays ignored across exec: put it back unless the
    // case wants it ignored, whatever the driver was started with.
    sigset_t defaults{};
    sigemptyset(&defaults);
    if (!setup.ignore_sigpipe) {
        sigaddset(&defaults, SIGPIPE);
    }
    sigset_t no_mask{};
    sigemptyset(&no_mask);
    posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
    posix_spawnattr_setsigmask(&spawn.attributes, &no_mask);
    // A process group of its own, which ends with the case: the program,
    // strace's tracee and anything either started.
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETPGROUP);

    // A file size limit is inherited: the program's write past the allowed
    // bytes fails with EFBIG (SIGXFSZ ignored) while the earlier ones succeed.
    // The driver writes no file while it is in force.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    if (setup.out == Stdout::limited) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = static_cast<rlim_t>(setup.stdout_limit);
        if (setrlimit(RLIMIT_FSIZE, &limited) != 0) {
            throw Skip{"cannot set a file size limit here"};
        }
    }
    std::vector<std::string> arguments = setup.command;
    std::vector<std::string> variables = environment(setup);
    const std::vector<char *> argv = pointers(arguments);
    const std::vector<char *> envp = pointers(variables);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv.front(), &spawn.actions, &spawn.attributes,
                                    argv.data(), envp.data());
    setrlimit(RLIMIT_FSIZE, &saved);
    if (failed != 0) {
        throw Broken{"cannot start " + setup.command.front() + ": " + std::strerror(failed)};
    }
    return pid;
}

// Waits for the program until it ends or the deadline passes, then ends its
// process group; returns its status. The program is reaped last, so that its
// group's number cannot be taken by another process before the group is
// ended.
int wait_for(pid_t pid, std::chrono::steady_clock::time_point deadline, bool &timed_out)
{
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
            errno != EINTR) {
            throw Broken{std::string{"cannot wait for the program: "} + std::strerror(errno)};
        }
        if (info.si_pid == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

void prepare_driver()
{
    // A descriptor the driver opens must not land on 0, 1 or 2 where CTest
    // left one closed.
    for (int fd = 0; fd <= 2; ++fd) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
        if (fcntl(fd, F_GETFD) == -1) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open is variadic
            open("/dev/null", O_RDWR);
        }
    }
    // The feeder of an endless standard input writes until the program has
    // gone: that must end its loop, not the driver.
    std::signal(SIGPIPE, SIG_IGN);
}

Outcome run(const Setup &setup)
{
    // Pairs, not structured bindings, which threads cannot capture (C++17).
    std::pair<Fd, Fd> in = child_stdin(setup);
    Fd out = child_stdout(setup);
    std::pair<Fd, Fd> err = make_pipe();
    const pid_t pid = start(setup, in.first, out, err.second);
    in.first.reset();
    out.reset();
    err.second.reset();

    Outcome outcome;
    int status = 0;
    {
        const Worker drain{[&outcome, &err] {
            std::array<char, chunk_size> buffer{};
            for (;;) {
                const ssize_t got = read(err.first.get(), buffer.data(), buffer.size());
                if (got > 0) {
                    outcome.err.append(buffer.data(), static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    break;
                }
            }
        }};
        const Worker feed{[&setup, &in] {
            if (setup.in != Stdin::endless) {
                return;
            }
            // The write fails with EPIPE once the program has gone.
            while (write(in.second.get(), endless_line.data(), endless_line.size()) > 0) {
            }
            in.second.reset();
        }};
        status =
            wait_for(pid, std::chrono::steady_clock::now() + setup.time_limit, outcome.timed_out);
        if (setup.in == Stdin::silent) {
            in.second.reset();
        }
    }
    outcome.result = WIFSIGNALED(status) ? "killed by " + signal_name(WTERMSIG(status))
                                         : "exit " + std::to_string(WEXITSTATUS(status));
    return outcome;
}

} // namespace run_case
