// run_case's POSIX primitives: file descriptors, pipes, a socket pair, a
// pseudo-terminal, and the program started with posix_spawn in a process
// group of its own or a sentinel's.

#include "run_case.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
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

bool HandleTraits::is_none(int native) { return native < 0; }
void HandleTraits::close(int native) { ::close(native); }

namespace {

// Every descriptor the driver opens is close-on-exec: the program gets only
// those that the file actions give it.
Handle open_path(const fs::path &path, int flags)
{
    constexpr mode_t mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open's mode is variadic
    Handle fd{open(path.c_str(), flags | O_CLOEXEC, mode)};
    if (!fd.is_open()) {
        throw Broken{"cannot open " + path.string() + ": " + std::strerror(errno)};
    }
    return fd;
}

int flags_for(Direction direction)
{
    return direction == Direction::to_program ? O_RDONLY : O_WRONLY;
}

std::string signal_name(int signal)
{
    constexpr std::array<std::pair<int, std::string_view>, 9> names{{{SIGPIPE, "SIGPIPE"},
                                                                     {SIGABRT, "SIGABRT"},
                                                                     {SIGSEGV, "SIGSEGV"},
                                                                     {SIGBUS, "SIGBUS"},
                                                                     {SIGILL, "SIGILL"},
                                                                     {SIGFPE, "SIGFPE"},
                                                                     {SIGKILL, "SIGKILL"},
                                                                     {SIGTERM, "SIGTERM"},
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

// A file of /proc, or nothing where it cannot be read, as when its process
// has ended (a stream would throw on that).
std::string proc_stat(const fs::path &path)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open is variadic
    const Handle file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    std::string text;
    if (file.is_open()) {
        drain(file, text);
    }
    return text;
}

} // namespace

Handle open_null(Direction direction) { return open_path("/dev/null", flags_for(direction)); }

Handle open_file(const fs::path &path, Direction direction)
{
    return open_path(path,
                     direction == Direction::to_program ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC);
}

Pipe make_pipe(Direction direction)
{
    std::array<int, 2> ends{-1, -1};
    if (pipe(ends.data()) != 0) {
        throw Broken{"cannot make a pipe"};
    }
    Handle read_end{ends[0]};
    Handle write_end{ends[1]};
    for (const int fd : ends) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (direction == Direction::to_program) {
        return {std::move(read_end), std::move(write_end)};
    }
    return {std::move(write_end), std::move(read_end)};
}

Handle open_at_end(const fs::path &path, bool appending)
{
    Handle fd = open_path(path, O_WRONLY | (appending ? O_APPEND : 0));
    lseek(fd.get(), 0, SEEK_END);
    return fd;
}

Handle open_inherited(const fs::path &path) { return open_path(path, O_RDWR); }

void make_read_only(const fs::path &folder)
{
    if (geteuid() != 0) {
        fs::permissions(folder,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        return;
    }
    // A folder's mode does not stop root: a read-only bind mount of it does,
    // in a mount namespace of the driver's own, which ends with it.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        throw Skip{std::string{"as root, a folder's mode does not stop writes, and no read-only "
                               "mount can be made here: "} +
                   std::strerror(errno)};
    }
}

Handle duplicate(const Handle &handle)
{
    // Above the standard streams and the inherited descriptor's number.
    constexpr int lowest = 10;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
    Handle copy{fcntl(handle.get(), F_DUPFD_CLOEXEC, lowest)};
    if (!copy.is_open()) {
        throw Broken{std::string{"cannot duplicate a descriptor: "} + std::strerror(errno)};
    }
    return copy;
}

std::string shared_state(const Handle &handle)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
    const int flags = fcntl(handle.get(), F_GETFL);
    std::ostringstream text;
    text << "status flags 0" << std::oct << flags;
    return text.str();
}

std::optional<std::uintmax_t> offset_of(const Handle &handle)
{
    struct stat status {};
    if (fstat(handle.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    const off_t offset = lseek(handle.get(), 0, SEEK_CUR);
    if (offset < 0) {
        return std::nullopt;
    }
    return static_cast<std::uintmax_t>(offset);
}

bool can_lock(const fs::path &path)
{
    const Handle fd = open_path(path, O_RDONLY);
    // A whole-file lock (flock) and an open file description's record lock
    // (F_OFD_SETLK) both belong to the description, and outlive the program.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    flock(fd.get(), LOCK_UN);
    struct flock record {};
    record.l_type = F_WRLCK;
    record.l_whence = SEEK_SET;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
    return fcntl(fd.get(), F_OFD_GETLK, &record) == 0 && record.l_type == F_UNLCK;
}

Pipe make_socket_pair(Direction /*direction*/)
{
    std::array<int, 2> ends{-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
        throw Broken{std::string{"cannot make a socket pair: "} + std::strerror(errno)};
    }
    return {Handle{ends[0]}, Handle{ends[1]}};
}

Handle open_full_device()
{
    if (access("/dev/full", W_OK) != 0) {
        throw Skip{"this system has no /dev/full"};
    }
    return open_path("/dev/full", O_WRONLY);
}

Pipe make_message_pipe()
{
    throw Skip{"a pipe that keeps each write apart is Windows'; here strace shows the writes"};
}

LimitedOutput make_limited_output(const fs::path &file, std::uintmax_t bytes)
{
    // The program's write past the allowed bytes fails with EFBIG (SIGXFSZ
    // ignored) while the earlier ones succeed.
    return {open_file(file, Direction::from_program), Handle{}, bytes};
}

std::size_t read_some(const Handle &handle, char *buffer, std::size_t size)
{
    for (;;) {
        const ssize_t got = read(handle.get(), buffer, size);
        // A terminal's other end reads EIO once no process holds this one.
        if (got >= 0 || errno != EINTR) {
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        }
    }
}

bool write_all(const Handle &handle, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t put = write(handle.get(), text.data(), text.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

Waiting peek_message(const Handle & /*pipe*/) { return {}; }

void sleep_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds{2}); }

// ---- a pseudo-terminal ------------------------------------------------------

struct Terminal::Native {
    Handle master;
    std::string slave_name;
    Handle callers_end; // the slave, as the caller's shell holds it
    termios before{};
    std::string screen;
    std::atomic<bool> gone{false};

    // Reads what the master has now onto the screen, waiting at most `wait`
    // for the first byte; returns whether there was any.
    bool read(std::chrono::milliseconds wait)
    {
        pollfd ready{master.get(), POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0 || (ready.revents & POLLIN) == 0) {
            return false;
        }
        constexpr std::size_t chunk = 4096;
        std::array<char, chunk> buffer{};
        const std::size_t got = read_some(master, buffer.data(), buffer.size());
        screen.append(buffer.data(), got);
        return got > 0;
    }
};

namespace {

std::string settings_of(const termios &settings)
{
    std::ostringstream text;
    text << std::oct << "iflag 0" << settings.c_iflag << ", oflag 0" << settings.c_oflag
         << ", cflag 0" << settings.c_cflag << ", lflag 0" << settings.c_lflag << ", cc";
    for (const cc_t c : settings.c_cc) {
        text << ' ' << static_cast<unsigned>(c);
    }
    return text.str();
}

} // namespace

Terminal::Terminal() : native_{std::make_unique<Native>()}
{
    native_->master = Handle{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    const int master = native_->master.get();
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        throw Skip{std::string{"cannot make a pseudo-terminal here: "} + std::strerror(errno)};
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the driver has no other thread yet
    const char *const name = ptsname(master);
    if (name == nullptr) {
        throw Broken{"cannot name the pseudo-terminal"};
    }
    native_->slave_name = name;
    native_->callers_end = open_path(native_->slave_name, O_RDWR | O_NOCTTY);
    // A line typed before the program started, which it must leave unread;
    // its echo is taken off the screen first.
    if (!write_all(native_->master, typed_ahead)) {
        throw Broken{"cannot type on the pseudo-terminal"};
    }
    constexpr std::chrono::milliseconds echo_wait{1000};
    while (native_->screen.size() < typed_ahead.size() + 1 && native_->read(echo_wait)) {
    }
    native_->screen.clear();
    if (tcgetattr(native_->callers_end.get(), &native_->before) != 0) {
        throw Broken{"cannot read the pseudo-terminal's settings"};
    }
}

Terminal::~Terminal() = default;

Handle Terminal::open_for(Direction /*direction*/)
{
    // Read and write, as a shell's terminal is.
    return open_path(native_->slave_name, O_RDWR | O_NOCTTY);
}

void Terminal::watch()
{
    // The caller's end stays open, so the master never reads an end: what
    // is left once the program has gone is read, then no more.
    constexpr std::chrono::milliseconds poll_interval{20};
    while (!native_->gone) {
        native_->read(poll_interval);
    }
    while (native_->read(std::chrono::milliseconds{0})) {
    }
}

void Terminal::program_gone() { native_->gone = true; }

std::string Terminal::written(std::string & /*failure*/)
{
    // The line discipline turns each newline into CR LF on the way out
    // (ONLCR), which is undone here.
    const std::string &screen = native_->screen;
    std::string text;
    for (std::size_t i = 0; i < screen.size(); ++i) {
        if (screen[i] == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n') {
            continue;
        }
        text += screen[i];
    }
    return text;
}

std::string Terminal::changes()
{
    std::string changes;
    termios after{};
    tcgetattr(native_->callers_end.get(), &after);
    if (settings_of(after) != settings_of(native_->before)) {
        changes +=
            "the program left the terminal's settings changed: " + settings_of(native_->before) +
            " before, " + settings_of(after) + " after\n";
    }
    // The driver's own end, which no one else shares, may wait no longer.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
    fcntl(native_->callers_end.get(), F_SETFL, O_NONBLOCK);
    std::string waiting;
    drain(native_->callers_end, waiting);
    if (waiting != typed_ahead) {
        changes += "the line typed before the program started is not waiting on the terminal "
                   "any more; it holds:\n" +
                   escaped(waiting);
    }
    return changes;
}

// ---- the program's process --------------------------------------------------

struct Process::Native {
    pid_t pid{-1};
    pid_t group{-1};    // the program's process group
    pid_t sentinel{-1}; // the group's leader, where the program shares it
    bool reaped{false};
    int status{0};
};

namespace {

// Whether `pid` has ended, without reaping it; `info` says how. One that can
// no longer be waited for has ended too.
bool ended(pid_t pid, siginfo_t &info)
{
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno != EINTR;
    }
    return info.si_pid == pid;
}

// A process that waits, with nothing of the driver's open, to lead the group
// the program joins: it must outlive the program.
pid_t start_sentinel()
{
    SpawnState spawn;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&spawn.actions, fd, "/dev/null", O_RDWR, 0);
    }
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> arguments{"sleep", "3600"};
    std::vector<std::string> variables{"PATH=/usr/bin:/bin"};
    const std::vector<char *> argv = pointers(arguments);
    const std::vector<char *> envp = pointers(variables);
    pid_t pid = -1;
    const int failed =
        posix_spawnp(&pid, "sleep", &spawn.actions, &spawn.attributes, argv.data(), envp.data());
    if (failed != 0) {
        throw Broken{std::string{"cannot start the process group's sentinel: "} +
                     std::strerror(failed)};
    }
    return pid;
}

} // namespace

Process::Process(const Setup &setup, const Streams &streams, bool /*console*/,
                 std::uintmax_t file_limit)
    : native_{std::make_unique<Native>()}
{
    SpawnState spawn;
    const std::array<std::pair<const Handle *, int>, 3> targets{{{&streams.in, STDIN_FILENO},
                                                                 {&streams.out, STDOUT_FILENO},
                                                                 {&streams.err, STDERR_FILENO}}};
    for (const auto &[handle, target] : targets) {
        if (handle->is_open()) {
            posix_spawn_file_actions_adddup2(&spawn.actions, handle->get(), target);
        } else {
            posix_spawn_file_actions_addclose(&spawn.actions, target);
        }
    }
    // The inherited file lands on the first descriptor past the standard
    // streams; duplicate() keeps the driver's own copies above it.
    constexpr int inherited_fd = 3;
    if (streams.inherited.is_open()) {
        posix_spawn_file_actions_adddup2(&spawn.actions, streams.inherited.get(), inherited_fd);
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
    // strace's tracee and anything either started; or one that it shares
    // with a sentinel, as a shell's pipeline shares its group.
    if (setup.shared_group) {
        native_->sentinel = start_sentinel();
    }
    posix_spawnattr_setpgroup(&spawn.attributes, setup.shared_group ? native_->sentinel : 0);
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETPGROUP);

    // A file size limit is inherited; the driver writes no file while it is
    // in force.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    if (file_limit > 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = static_cast<rlim_t>(file_limit);
        if (setrlimit(RLIMIT_FSIZE, &limited) != 0) {
            throw Skip{"cannot set a file size limit here"};
        }
    }
    std::vector<std::string> arguments = setup.command;
    if (!setup.argv0.empty()) {
        arguments.front() = setup.argv0;
    }
    std::vector<std::string> variables = environment(setup);
    const std::vector<char *> argv = pointers(arguments);
    const std::vector<char *> envp = pointers(variables);
    // The program is looked up on the driver's PATH, not the program's.
    const int failed = posix_spawnp(&native_->pid, setup.command.front().c_str(), &spawn.actions,
                                    &spawn.attributes, argv.data(), envp.data());
    setrlimit(RLIMIT_FSIZE, &saved);
    native_->group = setup.shared_group ? native_->sentinel : native_->pid;
    if (failed != 0) {
        native_->pid = -1;
        throw Broken{"cannot start " + setup.command.front() + ": " + std::strerror(failed)};
    }
}

Process::~Process() { end_all(); }

bool Process::has_ended() const
{
    siginfo_t info{};
    return ended(native_->pid, info);
}

bool Process::wait_until(std::chrono::steady_clock::time_point deadline) const
{
    while (!has_ended()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        sleep_briefly();
    }
    return true;
}

std::string Process::others_running() const
{
    // pid (name) state ppid pgrp ...; the name may hold blanks and
    // parentheses, so the fields are read after its last ')'. A process that
    // ends meanwhile has no stat to read, and a zombie has ended: neither is
    // counted.
    std::string others;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator{"/proc", error}) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(native_->pid) || pid == std::to_string(native_->sentinel)) {
            continue;
        }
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
        if (process_group == native_->group && state != "Z") {
            const std::size_t name_start = stat.find('(');
            others += " " + pid + " " + stat.substr(name_start, name_end - name_start + 1);
        }
    }
    return others;
}

void Process::end_all()
{
    // The program is reaped last, so that its group's number cannot be taken
    // by another process before the group is ended.
    if (native_->reaped) {
        return;
    }
    if (native_->group > 0) {
        kill(-native_->group, SIGKILL);
    } else if (native_->sentinel > 0) {
        kill(native_->sentinel, SIGKILL);
    }
    if (native_->pid > 0) {
        while (waitpid(native_->pid, &native_->status, 0) < 0 && errno == EINTR) {
        }
    }
    if (native_->sentinel > 0) {
        int status = 0;
        while (waitpid(native_->sentinel, &status, 0) < 0 && errno == EINTR) {
        }
    }
    native_->reaped = true;
}

std::string Process::others_ended() const
{
    if (native_->sentinel < 0) {
        return {};
    }
    siginfo_t info{};
    if (ended(native_->sentinel, info) && info.si_pid == native_->sentinel) {
        return "the program ended a process of the process group it shares (killed by " +
               signal_name(info.si_status) + "), as it would end its shell's pipeline\n";
    }
    return {};
}

std::string Process::result() const
{
    const int status = native_->status;
    return WIFSIGNALED(status) ? "killed by " + signal_name(WTERMSIG(status))
                               : "exit " + std::to_string(WEXITSTATUS(status));
}

// ---- threads -------------------------------------------------------------------

struct JoiningThread::Native {
    std::thread thread;
};

JoiningThread::JoiningThread(std::function<void()> job)
    : job_{std::move(job)}, native_{std::make_unique<Native>()}
{
    native_->thread = std::thread{[this] { run_job(); }};
}

JoiningThread::~JoiningThread() { wait(); }

void JoiningThread::wait()
{
    if (native_->thread.joinable()) {
        native_->thread.join();
    }
}

// ---- the driver's process and environment ----------------------------------------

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

std::string modified_time(const fs::path &path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        throw Broken{"cannot read the time of " + path.string()};
    }
    return std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
}

// The system's own folders (/tmp, /var/tmp) change with every other program:
// the opens check, which traces every path the program names, stands for
// them.
std::vector<SharedFolder> shared_folders() { return {}; }

bool is_platforms_own(const fs::path & /*folder*/) { return false; }

} // namespace run_case
