// run_case's POSIX half: starts the program with posix_spawn, with the
// case's file descriptors as its standard streams, in a process group of its
// own.

#include "run_case.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// POSIX leaves it to the program to declare.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables,readability-redundant-declaration)
extern char **environ;

namespace run_case {

namespace {

constexpr std::size_t chunk_size = 4096;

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
struct FdTraits {
    using Native = int;
    static constexpr int none = -1;
    static bool is_none(int fd) { return fd < 0; }
    static void close(int fd) { ::close(fd); }
};
using Fd = Owned<FdTraits>;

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

// A pseudo-terminal: the driver's end (the master) and the program's (the
// slave), with the line discipline a terminal has by default. It is not the
// program's controlling terminal, so its end sends no signal to anyone.
std::pair<Fd, Fd> make_terminal()
{
    Fd master{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (master.get() < 0 || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
        throw Skip{std::string{"cannot make a pseudo-terminal here: "} + std::strerror(errno)};
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the driver has no other thread yet
    const char *const name = ptsname(master.get());
    if (name == nullptr) {
        throw Broken{"cannot name the pseudo-terminal"};
    }
    return {std::move(master), open_file(name, O_RDWR | O_NOCTTY)};
}

// The program's standard streams and the driver's ends of them (-1: none).
struct Streams {
    Fd in;
    Fd out;
    Fd err;
    Fd feed;     // the driver's end of an endless or silent standard input
    Fd terminal; // the driver's end of the terminal
    Fd reader;   // the driver's end of a standard output pipe
    Fd err_reader;
};

// Another descriptor for what `fd` names, close-on-exec like every other.
Fd duplicate(const Fd &fd)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
    return Fd{fcntl(fd.get(), F_DUPFD_CLOEXEC, 3)};
}

Fd full_device()
{
    if (access("/dev/full", W_OK) != 0) {
        throw Skip{"this system has no /dev/full"};
    }
    return open_file("/dev/full", O_WRONLY);
}

Streams streams_for(const Setup &setup)
{
    Streams streams;
    const bool on_terminal = setup.in == Stdin::terminal || setup.out == Stdout::terminal;
    Fd terminal_end;
    if (on_terminal) {
        auto [master, slave] = make_terminal();
        streams.terminal = std::move(master);
        terminal_end = std::move(slave);
    }
    switch (setup.in) {
    case Stdin::empty:
        streams.in = open_file("/dev/null", O_RDONLY);
        break;
    case Stdin::closed:
        break;
    case Stdin::endless:
    case Stdin::silent: {
        auto [read_end, write_end] = make_pipe();
        streams.in = std::move(read_end);
        streams.feed = std::move(write_end);
        break;
    }
    case Stdin::file:
        streams.in = open_file(setup.stdin_file, O_RDONLY);
        break;
    case Stdin::terminal:
        streams.in = duplicate(terminal_end);
        break;
    }
    switch (setup.out) {
    case Stdout::file:
    case Stdout::limited:
        streams.out = open_file(setup.stdout_file, O_WRONLY | O_CREAT | O_TRUNC);
        break;
    case Stdout::pipe: {
        auto [read_end, write_end] = make_pipe();
        streams.reader = std::move(read_end);
        streams.out = std::move(write_end);
        break;
    }
    case Stdout::terminal:
        streams.out = duplicate(terminal_end);
        break;
    case Stdout::gone:
        streams.out = std::move(make_pipe().second);
        break;
    case Stdout::closed:
        break;
    case Stdout::readonly:
        open_file(setup.stdout_file, O_WRONLY | O_CREAT | O_TRUNC).reset();
        streams.out = open_file(setup.stdout_file, O_RDONLY);
        break;
    case Stdout::full:
        streams.out = full_device();
        break;
    case Stdout::lines:
        throw Skip{"a pipe that keeps each write apart is Windows'; here strace shows the writes"};
    }
    switch (setup.err) {
    case Stderr::pipe: {
        auto [read_end, write_end] = make_pipe();
        streams.err_reader = std::move(read_end);
        streams.err = std::move(write_end);
        break;
    }
    case Stderr::closed:
        break;
    case Stderr::full:
        streams.err = full_device();
        break;
    }
    return streams;
}

// Starts the program with the given standard streams (-1: none).
pid_t start(const Setup &setup, const Streams &streams)
{
    SpawnState spawn;
    const std::array<std::pair<const Fd *, int>, 3> targets{{{&streams.in, STDIN_FILENO},
                                                             {&streams.out, STDOUT_FILENO},
                                                             {&streams.err, STDERR_FILENO}}};
    for (const auto &[fd, target] : targets) {
        if (fd->get() < 0) {
            posix_spawn_file_actions_addclose(&spawn.actions, target);
        } else {
            posix_spawn_file_actions_adddup2(&spawn.actions, fd->get(), target);
        }
    }
    if (!setup.folders.run.empty()) {
        posix_spawn_file_actions_addchdir_np(&spawn.actions, setup.folders.run.c_str());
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
    // The program is looked up on the driver's PATH, not the program's.
    const int failed = posix_spawnp(&pid, argv.front(), &spawn.actions, &spawn.attributes,
                                    argv.data(), envp.data());
    setrlimit(RLIMIT_FSIZE, &saved);
    if (failed != 0) {
        throw Broken{"cannot start " + setup.command.front() + ": " + std::strerror(failed)};
    }
    return pid;
}

// Reads `fd` until its end (a pipe's EOF, or EIO once no process holds the
// terminal's other end) into `text`.
void drain(const Fd &fd, std::string &text)
{
    std::array<char, chunk_size> buffer{};
    for (;;) {
        const ssize_t got = read(fd.get(), buffer.data(), buffer.size());
        if (got > 0) {
            text.append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
}

// A file of /proc, or nothing where it cannot be read, as when its process
// has ended (a stream would throw on that).
std::string proc_stat(const fs::path &path)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open is variadic
    const Fd file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    std::string text;
    if (file.get() >= 0) {
        drain(file, text);
    }
    return text;
}

// The processes other than `leader` in its process group, with their names,
// from /proc; zombies, which have ended, are not counted.
std::string others_in_group(pid_t leader)
{
    std::string others;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator{"/proc", error}) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(leader)) {
            continue;
        }
        // pid (name) state ppid pgrp ...; the name may hold blanks and
        // parentheses, so the fields are read after its last ')'. A process
        // that ends meanwhile has no stat to read: it is not counted.
        const std::string stat = proc_stat(entry.path() / "stat");
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos) {
            continue;
        }
        std::istringstream fields{stat.substr(name_end + 1)};
        std::string state;
        long parent = 0;
        long process_group = 0;
        fields >> state >> parent >> process_group;
        if (process_group == leader && state != "Z") {
            const std::size_t name_start = stat.find('(');
            others += " " + pid + " " + stat.substr(name_start, name_end - name_start + 1);
        }
    }
    return others;
}

// Waits for the program until it ends or the deadline passes, then ends its
// process group; returns its status. The program is reaped last, so that its
// group's number cannot be taken by another process before the group is
// ended. `left` names what of the group was still running when the program
// had ended.
int wait_for(pid_t pid, std::chrono::steady_clock::time_point deadline, bool &timed_out,
             std::string &left)
{
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
            errno != EINTR) {
            throw Broken{std::string{"cannot wait for the program: "} + std::strerror(errno)};
        }
        if (info.si_pid == pid) {
            left = others_in_group(pid);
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

// What the program wrote, as it wrote it: a terminal's line discipline turns
// each newline into CR LF on the way out (ONLCR), which is undone here.
std::string as_written(const std::string &screen)
{
    std::string text;
    for (std::size_t i = 0; i < screen.size(); ++i) {
        if (screen[i] == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n') {
            continue;
        }
        text += screen[i];
    }
    return text;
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

std::vector<std::string> driver_environment()
{
    std::vector<std::string> entries;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): environ is C's
    for (char **entry = environ; *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

const std::vector<std::string> &kept_variables()
{
    // The sanitizers read their options from these.
    static const std::vector<std::string> names{"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"};
    return names;
}

std::vector<std::string> fixed_variables(const Folders &folders)
{
    return {"PATH=/usr/bin:/bin", "HOME=" + folders.home.string(),
            "TMPDIR=" + folders.tmp.string()};
}

bool names_ignore_case() { return false; }

std::vector<fs::path> shared_folders() { return {}; }

bool is_platforms_own(const fs::path & /*folder*/) { return false; }

Outcome run(const Setup &setup)
{
    Streams streams = streams_for(setup);
    const pid_t pid = start(setup, streams);
    streams.in.reset();
    streams.out.reset();
    streams.err.reset();

    Outcome outcome;
    std::string written;
    int status = 0;
    {
        const Worker drain_err{[&outcome, &streams] {
            if (streams.err_reader.get() >= 0) {
                drain(streams.err_reader, outcome.err);
            }
        }};
        const Worker drain_out{[&written, &streams] {
            if (streams.reader.get() >= 0) {
                drain(streams.reader, written);
            } else if (streams.terminal.get() >= 0) {
                drain(streams.terminal, written);
            }
        }};
        const Worker feed{[&setup, &streams] {
            if (setup.in != Stdin::endless) {
                return;
            }
            // The write fails with EPIPE once the program has gone.
            while (write(streams.feed.get(), endless_line.data(), endless_line.size()) > 0) {
            }
            streams.feed.reset();
        }};
        status = wait_for(pid, std::chrono::steady_clock::now() + setup.time_limit,
                          outcome.timed_out, outcome.left_running);
        if (setup.in == Stdin::silent) {
            streams.feed.reset();
        }
    }
    save_stdout(setup, setup.out == Stdout::terminal ? as_written(written) : written);
    outcome.result = WIFSIGNALED(status) ? "killed by " + signal_name(WTERMSIG(status))
                                         : "exit " + std::to_string(WEXITSTATUS(status));
    return outcome;
}

} // namespace run_case
