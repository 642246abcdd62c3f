// run_case's own process on Linux, and what it hands on to the program.

#include "driver.hpp"

#include "errors.hpp"
#include "handle.hpp"
#include "isolation-linux.hpp"
#include "parsers.hpp"
#include "process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables,readability-redundant-declaration)
extern char **environ;

namespace run_case {

namespace {

Isolation &isolation_state()
{
    static Isolation state;
    return state;
}

// Why the driver has no mount namespace of its own, where it has none.
std::string &no_mount_namespace()
{
    static std::string why{"none was made"};
    return why;
}

// Why a mount where may_mount_at says no would not stay the driver's own.
std::string why_no_mount_at()
{
    return no_mount_namespace().empty()
               ? "it lies in the mount that holds the root, which cannot be made private (a chroot)"
               : no_mount_namespace();
}

// The mounts that the driver's mount namespace keeps to itself: all of
// them where the whole tree could be made private; in a chroot, whose root
// is no mount point (EINVAL), those it lists, each made private by itself.
// A mount made elsewhere there would reach the mount that holds the root,
// which may be shared with the rest of the machine.
struct PrivateMounts {
    bool all{false};
    std::vector<fs::path> points;
};

PrivateMounts &private_mounts()
{
    static PrivateMounts mounts;
    return mounts;
}

// The mount points that /proc/self/mountinfo lists.
std::vector<fs::path> mount_points()
{
    std::ifstream table{"/proc/self/mountinfo"};
    const std::string text{std::istreambuf_iterator<char>{table}, std::istreambuf_iterator<char>{}};
    std::vector<fs::path> points;
    for (const std::string &point : mountinfo_points(text)) {
        points.emplace_back(point);
    }
    return points;
}

bool make_mounts_private()
{
    PrivateMounts &mounts = private_mounts();
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        mounts.all = true;
        return true;
    }
    const std::string why = std::strerror(errno);
    for (const fs::path &point : mount_points()) {
        if (mount(nullptr, point.c_str(), nullptr, MS_PRIVATE, nullptr) == 0) {
            mounts.points.push_back(point);
        }
    }
    if (mounts.points.empty()) {
        no_mount_namespace() = "no mount can be made private: " + why;
        return false;
    }
    return true;
}

bool write_text(const char *path, const std::string &text)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open is variadic
    const Handle file{open(path, O_WRONLY | O_CLOEXEC)};
    return file.is_open() &&
           write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// As an ordinary user, a user namespace of the driver's own where the
// kernel gives one, with the mount and IPC namespaces that it owns. The
// driver stays who it was (its user and group map to themselves), and so
// does every program it starts, with no privilege beyond its own.
// Makes the user namespace and maps the driver's user and group to
// themselves; false, with errno, where a step fails.
bool enter_user_namespace()
{
    const uid_t user = geteuid();
    const gid_t group = getegid();
    return unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC) == 0 &&
           write_text("/proc/self/setgroups", "deny") &&
           write_text("/proc/self/uid_map",
                      std::to_string(user) + " " + std::to_string(user) + " 1") &&
           write_text("/proc/self/gid_map",
                      std::to_string(group) + " " + std::to_string(group) + " 1");
}

bool own_user_namespace(std::string &why)
{
    // Tried first in a child, which ends with it: a namespace half made (a
    // security module that lets it be made but not used) cannot be left.
    const pid_t child = fork();
    if (child == 0) {
        _exit(enter_user_namespace() ? 0 : errno);
    }
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const int failed = child < 0 ? errno : WIFEXITED(status) ? WEXITSTATUS(status) : EINVAL;
    if (failed != 0 || !enter_user_namespace()) {
        const int error = failed != 0 ? failed : errno;
        why = std::string{"the kernel gives this user no namespace of its own: "} +
              std::strerror(error) + (error == EPERM ? " (as in a chroot)" : "");
        return false;
    }
    return true;
}

// System V IPC and POSIX message queues of the driver's own: what the
// program leaves there is then its own (no other program's objects come and
// go among them), and it goes with the driver, not staying on the machine.
// The queues' file system lists those of the IPC namespace it is mounted
// in.
void own_queues()
{
    Isolation &own = isolation_state();
    own.own_ipc = true;
    struct stat folder = {};
    if (stat("/dev/mqueue", &folder) == 0 && S_ISDIR(folder.st_mode) &&
        may_mount_at("/dev/mqueue") &&
        mount("mqueue", "/dev/mqueue", "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
        own.queues_at_dev_mqueue = true;
    }
}

// The first name under /dev/shm of each path that the driver is given (its
// working folder, and its arguments, which name the program, the outcome
// and the work folder): a build may lie there.
std::set<std::string> kept_in_shm(const std::vector<std::string> &args)
{
    const fs::path shm{"/dev/shm"};
    std::vector<fs::path> paths{fs::current_path()};
    for (const std::string &arg : args) {
        if (arg.empty()) {
            continue;
        }
        paths.push_back(fs::absolute(arg).lexically_normal());
        std::error_code ignored;
        paths.push_back(fs::weakly_canonical(paths.back(), ignored));
    }
    std::set<std::string> names;
    for (const fs::path &path : paths) {
        const fs::path inside = path.lexically_relative(shm);
        if (!inside.empty() && *inside.begin() != ".." && *inside.begin() != ".") {
            names.insert(inside.begin()->string());
        }
    }
    return names;
}

// An empty /dev/shm of the driver's own, a tmpfs of its mount namespace:
// what the program leaves there is its own, and goes with the case. What of
// the machine's /dev/shm the driver is given is bound in where it was.
void own_shared_memory(const std::vector<std::string> &args)
{
    Isolation &own = isolation_state();
    const fs::path shm{"/dev/shm"};
    if (fs::is_symlink(shm) || !fs::is_directory(shm)) {
        own.why_no_shm = "/dev/shm is no folder";
        return;
    }
    if (!may_mount_at(shm)) {
        own.why_no_shm = "no mount on /dev/shm stays the driver's own: " + why_no_mount_at();
        return;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open is variadic
    const Handle machines{open(shm.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    const std::set<std::string> kept = kept_in_shm(args);
    if (!machines.is_open() ||
        mount("tmpfs", shm.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        own.why_no_shm = std::string{"cannot mount a tmpfs on /dev/shm: "} + std::strerror(errno);
        return;
    }
    for (const std::string &name : kept) {
        const std::string from = "/proc/self/fd/" + std::to_string(machines.get()) + "/" + name;
        const fs::path to = shm / name;
        std::error_code error;
        if (fs::is_directory(from, error)) {
            fs::create_directory(to, error);
        } else {
            std::ofstream{to};
        }
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            own.why_no_shm = "cannot bind " + to.string() +
                             " into a /dev/shm of the driver's own: " + std::strerror(errno);
            umount2(shm.c_str(), MNT_DETACH);
            return;
        }
    }
    own.own_shm = true;
}

// The kernel counts the bytes of a user's POSIX message queues across the
// machine, whatever the namespace, up to RLIMIT_MSGQUEUE: where other
// programs of this user hold them all, a queue that the program would leave
// cannot be made, and so cannot be seen. The case then cannot tell.
void queue_room()
{
    const std::string probe = "/run_case-" + std::to_string(getpid());
    const mqd_t queue =
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): mq_open is variadic
        mq_open(probe.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR, nullptr);
    if (queue != static_cast<mqd_t>(-1)) {
        mq_close(queue);
        mq_unlink(probe.c_str());
    } else if (errno == EMFILE || errno == ENOSPC) {
        throw Skip{"the POSIX message queues of uid " + std::to_string(geteuid()) +
                   " elsewhere on the machine take all that RLIMIT_MSGQUEUE allows it: a "
                   "queue that the program left could not be made, nor seen (they are "
                   "listed where a queues' file system is mounted: mount -t mqueue none DIR)"};
    }
}

} // namespace

const Isolation &isolation() { return isolation_state(); }

bool may_mount_at(const fs::path &path)
{
    if (!no_mount_namespace().empty()) {
        return false;
    }
    const PrivateMounts &mounts = private_mounts();
    if (mounts.all) {
        return true;
    }
    const std::string wanted = fs::absolute(path).lexically_normal().string();
    return std::any_of(mounts.points.begin(), mounts.points.end(), [&wanted](const fs::path &p) {
        const std::string point = p.string();
        return wanted == point || (wanted.rfind(point, 0) == 0 && wanted.size() > point.size() &&
                                   (point.back() == '/' || wanted[point.size()] == '/'));
    });
}

void prepare_driver(const std::vector<std::string> &args)
{
    // What the driver's caller left open beyond the standard streams (a
    // make's jobserver, a shell's log) is the driver's, not the program's:
    // the program gets only the descriptors its request names.
    std::vector<int> inherited;
    for (const fs::directory_entry &entry : fs::directory_iterator{"/proc/self/fd"}) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos && std::stoi(name) > 2) {
            inherited.push_back(std::stoi(name));
        }
    }
    for (const int fd : inherited) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    for (int fd = 0; fd <= 2; ++fd) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
        if (fcntl(fd, F_GETFD) == -1) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open is variadic
            open("/dev/null", O_RDWR);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    end_on_interrupt();
    // Made while the driver has no thread but its first; they end with the
    // driver, and every mount and object made in them too: each case has
    // its own.
    Isolation &own = isolation_state();
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            no_mount_namespace() = std::strerror(errno);
        } else if (make_mounts_private()) {
            no_mount_namespace().clear();
        }
        if (unshare(CLONE_NEWIPC) == 0) {
            own_queues();
        } else {
            own.why_no_ipc = std::strerror(errno);
        }
    } else if (own_user_namespace(own.why_no_ipc)) {
        if (make_mounts_private()) {
            no_mount_namespace().clear();
        }
        own_queues();
    } else {
        no_mount_namespace() = own.why_no_ipc;
    }
    own_shared_memory(args);
    // Where the driver has none of its own, the objects of other users are
    // not the program's.
    if (!own.own_ipc) {
        std::cout << "System V objects and message queues watched: the machine's, of uid "
                  << geteuid() << " alone (no IPC namespace of the driver's own: " << own.why_no_ipc
                  << ")\n";
    }
    if (!own.own_shm) {
        std::cout << "/dev/shm watched: the machine's, of uid " << geteuid() << " alone ("
                  << own.why_no_shm << ")\n";
    }
    queue_room();
}

Handle hold_work_folder(const fs::path &work)
{
    const fs::path lock = work.string() + ".lock";
    fs::create_directories(lock.parent_path());
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open is variadic
    Handle held{open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR)};
    if (!held.is_open()) {
        throw Broken{"cannot open " + lock.string() + ": " + std::strerror(errno)};
    }
    if (flock(held.get(), LOCK_EX | LOCK_NB) == 0) {
        return held;
    }
    std::cout << "another run of the suite in this build is running this case in " << work.string()
              << ": waiting for it to end" << std::endl;
    while (flock(held.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw Broken{"cannot lock " + lock.string() + ": " + std::strerror(errno)};
        }
    }
    return held;
}

ReadOnlyFolder::ReadOnlyFolder(fs::path folder)
    : folder_{std::move(folder)}, mode_{fs::status(folder_).permissions()}
{
    // Its mode, for every user: as root too, so that the mode is given back
    // whole alike.
    fs::permissions(folder_,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    if (geteuid() != 0) {
        return;
    }
    const bool may_mount = may_mount_at(folder_);
    const bool bound =
        may_mount && mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!bound ||
        mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        const int error = errno;
        std::string why = "no mount there stays the driver's own: " + why_no_mount_at();
        if (may_mount) {
            why = std::strerror(error);
        }
        if (bound) {
            umount2(folder_.c_str(), MNT_DETACH);
        }
        restore_mode();
        throw Skip{"as root, a folder's mode does not stop writes, and no read-only mount can be "
                   "made here: " +
                   why};
    }
    mounted_ = true;
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    if (mounted_) {
        umount2(folder_.c_str(), MNT_DETACH);
    }
    restore_mode();
}

void ReadOnlyFolder::restore_mode() const
{
    // The whole mode it had: a group's or others' write bit too.
    std::error_code ignored;
    fs::permissions(folder_, mode_, fs::perm_options::replace, ignored);
}

std::vector<std::string> driver_arguments(int argc, char **argv)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): argv is C's
    return {argv + 1, argv + argc};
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

} // namespace run_case
