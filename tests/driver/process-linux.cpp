// run_case's Linux processes: posix_spawn in a process group of its own or
// a leader's.

#include "errors.hpp"
#include "isolation-linux.hpp"
#include "process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace run_case {

namespace {

// pidfd_open is called through syscall: <sys/pidfd.h> is missing before
// glibc 2.36, and some releases declare its functions without C linkage, so
// that a C++ call does not link. The number is the kernel's, where the
// headers are older than the call.
#if defined(SYS_pidfd_open)
constexpr long pidfd_open_call = SYS_pidfd_open;
#elif defined(__alpha__)
constexpr long pidfd_open_call = 544;
#else
constexpr long pidfd_open_call = 434;
#endif

// A descriptor of `pid` that is readable once it has ended, or none, with
// errno set.
Handle pidfd_of(pid_t pid)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): syscall is variadic
    return Handle{static_cast<int>(syscall(pidfd_open_call, pid, 0U))};
}

// Whether a failed pidfd_open means only that this kernel has none: before
// Linux 5.3 it is ENOSYS, and a container's system call filter that does
// not know it may say EPERM. The driver then looks for the end between
// short waits.
bool no_pidfds(int error) { return error == ENOSYS || error == EPERM; }

std::string signal_name(int signal)
{
    constexpr std::array<std::pair<int, std::string_view>, 13> names{{{SIGPIPE, "SIGPIPE"},
                                                                      {SIGABRT, "SIGABRT"},
                                                                      {SIGSEGV, "SIGSEGV"},
                                                                      {SIGBUS, "SIGBUS"},
                                                                      {SIGILL, "SIGILL"},
                                                                      {SIGFPE, "SIGFPE"},
                                                                      {SIGKILL, "SIGKILL"},
                                                                      {SIGTERM, "SIGTERM"},
                                                                      {SIGXFSZ, "SIGXFSZ"},
                                                                      {SIGTTOU, "SIGTTOU"},
                                                                      {SIGTTIN, "SIGTTIN"},
                                                                      {SIGTSTP, "SIGTSTP"},
                                                                      {SIGSTOP, "SIGSTOP"}}};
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

// Whether `pid` has ended, without reaping it; `info` says how. One that can
// no longer be waited for has ended too; `stopped` counts one that a signal
// stopped as ended.
bool ended(pid_t pid, siginfo_t &info, bool stopped = false)
{
    const int which = WEXITED | (stopped ? WSTOPPED : 0);
    if (waitid(P_PID, static_cast<id_t>(pid), &info, which | WNOHANG | WNOWAIT) != 0) {
        return errno != EINTR;
    }
    return info.si_pid == pid;
}

void reap(pid_t pid, int &status)
{
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// A file of /proc, or nothing where it cannot be read, as when its process
// has ended (a stream would throw on that).
std::string proc_file(const fs::path &path)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open is variadic
    const Handle file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    return file.is_open() ? drained(file) : std::string{};
}

// What the driver has started and not yet ended, for an interrupt to end:
// process groups, as negative numbers, and processes. A signal handler
// reads them, so they are lock-free atomics in a fixed table.
constexpr std::size_t started_slots = 8;
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the handler's only way in
std::array<std::atomic<pid_t>, started_slots> started{};

void note_started(pid_t target)
{
    for (std::atomic<pid_t> &slot : started) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, target)) {
            return;
        }
    }
}

void note_ended(pid_t target)
{
    for (std::atomic<pid_t> &slot : started) {
        pid_t was = target;
        slot.compare_exchange_strong(was, 0);
    }
}

constexpr std::array<int, 4> interrupts{SIGINT, SIGTERM, SIGQUIT, SIGHUP};

extern "C" void on_interrupt(int signal)
{
    for (std::atomic<pid_t> &slot : started) {
        const pid_t target = slot.load();
        if (target != 0) {
            kill(target, SIGKILL);
        }
    }
    std::signal(signal, SIG_DFL);
    raise(signal);
}

// Holds the interrupts off while a process is started and noted, so that
// none ends the driver between the two.
class InterruptsHeld {
  public:
    InterruptsHeld()
    {
        sigset_t held{};
        sigemptyset(&held);
        for (const int signal : interrupts) {
            sigaddset(&held, signal);
        }
        pthread_sigmask(SIG_BLOCK, &held, &saved_);
    }
    InterruptsHeld(const InterruptsHeld &) = delete;
    InterruptsHeld &operator=(const InterruptsHeld &) = delete;
    InterruptsHeld(InterruptsHeld &&) = delete;
    InterruptsHeld &operator=(InterruptsHeld &&) = delete;
    ~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

  private:
    sigset_t saved_{};
};

} // namespace

void end_on_interrupt()
{
    for (const int signal : interrupts) {
        struct sigaction action = {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

// ---- a group's leader ---------------------------------------------------------

struct GroupLeader::Native {
    pid_t pid{-1};
};

GroupLeader::GroupLeader() : native_{std::make_unique<Native>()}
{
    // It waits with nothing of the driver's open.
    SpawnState spawn;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&spawn.actions, fd, "/dev/null", O_RDWR, 0);
    }
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
    sigset_t no_mask{};
    sigemptyset(&no_mask);
    posix_spawnattr_setsigmask(&spawn.attributes, &no_mask);
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> arguments{"sleep", "3600"};
    std::vector<std::string> variables{"PATH=/usr/bin:/bin"};
    const std::vector<char *> argv = pointers(arguments);
    const std::vector<char *> envp = pointers(variables);
    const InterruptsHeld held;
    const int failed = posix_spawnp(&native_->pid, "sleep", &spawn.actions, &spawn.attributes,
                                    argv.data(), envp.data());
    if (failed == 0) {
        note_started(native_->pid);
    }
    if (failed != 0) {
        native_->pid = -1;
        throw Broken{std::string{"cannot start the process group's leader: "} +
                     std::strerror(failed)};
    }
}

GroupLeader::~GroupLeader()
{
    if (native_->pid > 0) {
        kill(native_->pid, SIGKILL);
        note_ended(native_->pid);
        int status = 0;
        reap(native_->pid, status);
    }
}

Facts GroupLeader::facts() const
{
    siginfo_t info{};
    const bool gone = ended(native_->pid, info) && info.si_pid == native_->pid;
    const bool killed = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    if (!gone) {
        return {{"the process group's leader", "running"}};
    }
    return {{"the process group's leader", killed ? "killed by " + signal_name(info.si_status)
                                                  : "exit " + std::to_string(info.si_status)}};
}

long GroupLeader::id() const { return native_->pid; }

// ---- the program --------------------------------------------------------------

namespace {

// The signals that go back to their default in the program. The driver
// ignores SIGPIPE and SIGXFSZ, and an ignored signal stays ignored across
// exec: each goes back but where the request keeps it ignored. Under a file
// size limit the write past it fails with EFBIG rather than ending the
// program. So do the job control signals and SIGHUP, which the driver
// ignores as a shell does while it holds a terminal.
sigset_t signal_defaults(const StartRequest &request)
{
    sigset_t defaults{};
    sigemptyset(&defaults);
    if (request.file_size_limit == 0) {
        sigaddset(&defaults, SIGXFSZ);
    }
    if (!request.sigpipe_ignored) {
        sigaddset(&defaults, SIGPIPE);
    }
    for (const int job_control : {SIGTTOU, SIGTTIN, SIGTSTP, SIGHUP}) {
        sigaddset(&defaults, job_control);
    }
    return defaults;
}

// The limits that the program inherits, in force in the driver only while
// it starts the program, when it writes no file and opens no descriptor: a
// file size, and open files (the program's descriptors are 0 up to its
// highest handle's, and it can open no other).
class InheritedLimits {
  public:
    explicit InheritedLimits(const StartRequest &request)
    {
        getrlimit(RLIMIT_FSIZE, &size_);
        getrlimit(RLIMIT_NOFILE, &files_);
        if (request.file_size_limit > 0) {
            rlimit limited = size_;
            limited.rlim_cur = static_cast<rlim_t>(request.file_size_limit);
            if (setrlimit(RLIMIT_FSIZE, &limited) != 0) {
                restore();
                throw Skip{"cannot set a file size limit here"};
            }
        }
        if (request.few_descriptors) {
            int highest = -1;
            for (const GivenHandle &given : request.handles) {
                highest = std::max(highest, given.number);
            }
            rlimit limited = files_;
            limited.rlim_cur = static_cast<rlim_t>(highest) + 1;
            if (setrlimit(RLIMIT_NOFILE, &limited) != 0) {
                restore();
                throw Skip{"cannot set a limit of open files here"};
            }
        }
    }
    ~InheritedLimits() { restore(); }
    InheritedLimits(const InheritedLimits &) = delete;
    InheritedLimits &operator=(const InheritedLimits &) = delete;
    InheritedLimits(InheritedLimits &&) = delete;
    InheritedLimits &operator=(InheritedLimits &&) = delete;

  private:
    void restore() const
    {
        setrlimit(RLIMIT_NOFILE, &files_);
        setrlimit(RLIMIT_FSIZE, &size_);
    }

    rlimit size_{};
    rlimit files_{};
};

} // namespace

struct Process::Native {
    pid_t pid{-1};
    pid_t group{-1}; // the program's process group
    Handle ended;    // a pidfd, readable once it has ended; none where the kernel has none
    bool reaped{false};
    int status{0};
    std::atomic<int> stopped_by{0}; // the signal that stopped it, if one did
};

Process::Process(const StartRequest &request) : native_{std::make_unique<Native>()}
{
    if (request.new_console) {
        throw Skip{"a console of its own is Windows': a Linux program has no console that counts "
                   "the processes on it"};
    }
    SpawnState spawn;
    for (const int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        const auto given =
            std::find_if(request.handles.begin(), request.handles.end(),
                         [target](const GivenHandle &h) { return h.number == target; });
        if (given == request.handles.end()) {
            posix_spawn_file_actions_addclose(&spawn.actions, target);
        }
    }
    // Every descriptor of the driver's is close-on-exec: these are the
    // program's only ones.
    for (const GivenHandle &given : request.handles) {
        posix_spawn_file_actions_adddup2(&spawn.actions, given.handle, given.number);
    }
    if (!request.folder.empty()) {
        posix_spawn_file_actions_addchdir_np(&spawn.actions, request.folder.c_str());
    }
    const sigset_t defaults = signal_defaults(request);
    sigset_t no_mask{};
    sigemptyset(&no_mask);
    posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
    posix_spawnattr_setsigmask(&spawn.attributes, &no_mask);
    // A group of its own ends with the case: the program, strace's tracee
    // and anything either started.
    const pid_t group = request.group == nullptr ? 0 : static_cast<pid_t>(request.group->id());
    posix_spawnattr_setpgroup(&spawn.attributes, group);
    // A foreground job has its terminal from its start, as a shell gives it.
    if (request.foreground_of != Handle::none) {
        posix_spawn_file_actions_addtcsetpgrp_np(&spawn.actions, request.foreground_of);
    }
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> arguments = request.arguments;
    std::vector<std::string> variables = request.environment;
    const std::vector<char *> argv = pointers(arguments);
    const std::vector<char *> envp = pointers(variables);
    std::optional<InheritedLimits> limits{std::in_place, request};
    std::optional<InterruptsHeld> held{std::in_place};
    const int failed = posix_spawnp(&native_->pid, request.program.c_str(), &spawn.actions,
                                    &spawn.attributes, argv.data(), envp.data());
    limits.reset();
    if (failed == 0) {
        note_started(-(group == 0 ? native_->pid : group));
    }
    held.reset();
    if (failed != 0) {
        native_->pid = -1;
        throw Broken{"cannot start " + request.program.string() + ": " + std::strerror(failed)};
    }
    native_->group = group == 0 ? native_->pid : group;
    native_->ended = pidfd_of(native_->pid);
    const int error = errno;
    if (!native_->ended.is_open() && !no_pidfds(error)) {
        end_all();
        throw Broken{std::string{"cannot wait for the program (pidfd_open): "} +
                     std::strerror(error)};
    }
}

Process::~Process() { end_all(); }

bool Process::has_ended() const
{
    siginfo_t info{};
    if (!ended(native_->pid, info, true)) {
        return false;
    }
    if (info.si_code == CLD_STOPPED) {
        native_->stopped_by = info.si_status;
    }
    return true;
}

bool Process::wait_until(std::chrono::steady_clock::time_point deadline) const
{
    // A stop makes no pidfd readable: it is looked for between waits.
    constexpr std::chrono::milliseconds stop_check{20};
    for (;;) {
        if (has_ended()) {
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Without a pidfd (a negative descriptor) poll only waits its time.
        pollfd ready{native_->ended.get(), POLLIN, 0};
        const int got =
            poll(&ready, 1,
                 static_cast<int>(std::clamp<long long>(left.count(), 0, stop_check.count())));
        if (got > 0) {
            return true;
        }
        if (got == 0 && left.count() <= 0) {
            return false;
        }
        if (got == 0) {
            continue;
        }
        if (errno != EINTR) {
            throw Broken{std::string{"cannot wait for the program: "} + std::strerror(errno)};
        }
    }
}

std::string Process::others_running() const
{
    // pid (name) state ppid pgrp ...; the name may hold blanks and
    // parentheses, so the fields are read after its last ')'. A process that
    // ends meanwhile has no stat to read, and a zombie has ended: neither is
    // counted, nor the group's leader.
    std::string others;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator{"/proc", error}) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(native_->pid) ||
            (native_->group != native_->pid && pid == std::to_string(native_->group))) {
            continue;
        }
        const std::string stat = proc_file(entry.path() / "stat");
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
    if (native_->reaped || native_->pid < 0) {
        return;
    }
    kill(-native_->group, SIGKILL);
    note_ended(-native_->group);
    reap(native_->pid, native_->status);
    native_->reaped = true;
}

std::string Process::result() const
{
    if (native_->stopped_by != 0) {
        return "stopped by " + signal_name(native_->stopped_by);
    }
    const int status = native_->status;
    return WIFSIGNALED(status) ? "killed by " + signal_name(WTERMSIG(status))
                               : "exit " + std::to_string(WEXITSTATUS(status));
}

} // namespace run_case
