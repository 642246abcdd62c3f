// run_case's lasting objects on Linux: the kernel's objects that outlive a
// process; and its shared folders and file times.

#include "system.hpp"

#include "errors.hpp"
#include "handle.hpp"
#include "isolation-linux.hpp"
#include "parsers.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace run_case {

namespace {

// No user: objects of all users alike.
constexpr uid_t anyone = static_cast<uid_t>(-1);

// The System V objects of one kind, from the kernel's table (see
// sysv_objects). Where `creator` is a user, only the objects that user made.
void add_sysv(Facts &facts, const std::string &kind, uid_t creator)
{
    const std::string table = "/proc/sysvipc/" + kind;
    std::ifstream file{table};
    const std::string text{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    if (text.empty()) {
        facts[table] = "unreadable: System V " + kind + " objects unseen";
        return;
    }
    for (const auto &[id, state] :
         sysv_objects(text, creator == anyone ? std::string{} : std::to_string(creator))) {
        std::string fact = table;
        fact += ' ';
        fact += id;
        facts[fact] = state;
    }
}

// The objects in a folder of them (/dev/shm, /dev/mqueue), each by name,
// kind, mode, owner and, but for a folder, size; not by time, which moves
// with the object's use, nor by contents. The kernel keeps its objects at
// the top (a name there has no other slash): a folder that a program makes
// there is a fact by itself, but not what lies in it. Where `owner` is
// a user, only the objects of that user.
void add_objects(Facts &facts, const fs::path &folder, uid_t owner = anyone)
{
    const auto state_of = [](const fs::path &path) {
        struct stat status = {};
        if (lstat(path.c_str(), &status) != 0) {
            return std::string{"gone while read"};
        }
        const bool is_folder = S_ISDIR(status.st_mode);
        const char *const kind = S_ISREG(status.st_mode)   ? "file"
                                 : is_folder               ? "folder"
                                 : S_ISLNK(status.st_mode) ? "link"
                                                           : "other";
        return std::string{kind} + " mode=" + std::to_string(status.st_mode) +
               " uid=" + std::to_string(status.st_uid) + " gid=" + std::to_string(status.st_gid) +
               (is_folder ? "" : " size=" + std::to_string(status.st_size));
    };
    facts[folder.string()] = state_of(folder);
    std::error_code error;
    auto entry = fs::directory_iterator{folder, error};
    for (; !error && entry != fs::directory_iterator{}; entry.increment(error)) {
        struct stat status = {};
        if (owner != anyone && lstat(entry->path().c_str(), &status) == 0 &&
            status.st_uid != owner) {
            continue;
        }
        facts[entry->path().string()] = state_of(entry->path());
    }
    if (error) {
        facts[folder.string() + " (walk)"] = "cut short: " + error.message();
    }
}

// The queues of the driver's IPC namespace, as a mount that no folder
// holds: the root of one, or none where the kernel makes none.
Handle detached_queues()
{
#if defined(SYS_fsopen) && defined(SYS_fsconfig) && defined(SYS_fsmount)
    constexpr unsigned int cloexec = 1; // FSOPEN_CLOEXEC, FSMOUNT_CLOEXEC
    constexpr unsigned int create = 6;  // FSCONFIG_CMD_CREATE
    constexpr unsigned int no_exec = 8; // MOUNT_ATTR_NOEXEC
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): syscall is variadic
    const Handle context{static_cast<int>(syscall(SYS_fsopen, "mqueue", cloexec))};
    if (!context.is_open() ||
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): syscall is variadic
        syscall(SYS_fsconfig, context.get(), create, nullptr, nullptr, 0) != 0) {
        return Handle{};
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): syscall is variadic
    return Handle{static_cast<int>(syscall(SYS_fsmount, context.get(), cloexec, no_exec))};
#else
    return Handle{};
#endif
}

} // namespace

Facts lasting_objects(const fs::path &scratch)
{
    // The driver's own where it has them (isolation-linux.hpp); else the
    // machine's, of which another user's are not the program's.
    const Isolation &own = isolation();
    const uid_t only_ipc = own.own_ipc ? anyone : geteuid();
    Facts facts;
    for (const char *const kind : {"sem", "shm", "msg"}) {
        add_sysv(facts, kind, only_ipc);
    }
    add_objects(facts, "/dev/shm", own.own_shm ? anyone : geteuid());
    // The kernel lists POSIX message queues only in a file system of their
    // own, mounted by convention on /dev/mqueue, which lists those of the
    // IPC namespace it was mounted in; where that is not the driver's, the
    // driver mounts one for the look where it may.
    constexpr long mqueue_magic = 0x19800202;
    struct statfs dev_mqueue = {};
    if (own.own_ipc
            ? own.queues_at_dev_mqueue
            : statfs("/dev/mqueue", &dev_mqueue) == 0 && dev_mqueue.f_type == mqueue_magic) {
        add_objects(facts, "/dev/mqueue", only_ipc);
        return facts;
    }
    // A mount of the queues' file system that no folder holds (the new
    // mount API, Linux 5.2) reaches no other process wherever the driver
    // is; else one on a folder of the driver's own, where it may mount.
    const Handle queues = detached_queues();
    const int detached_error = errno;
    fs::path listed = "/proc/self/fd/" + std::to_string(queues.get());
    const fs::path folder = scratch / "mqueue";
    std::error_code ignored;
    bool mounted = false;
    if (!queues.is_open()) {
        listed = folder;
        fs::create_directories(folder, ignored);
        mounted = may_mount_at(folder) && mount("mqueue", folder.c_str(), "mqueue",
                                                MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
    }
    if (queues.is_open() || mounted) {
        // Named as a program sees them where the convention holds.
        Facts found;
        add_objects(found, listed, only_ipc);
        for (const auto &[path, state] : found) {
            facts["/dev/mqueue" + path.substr(listed.string().size())] = state;
        }
    } else {
        facts["/dev/mqueue"] = "not mounted: POSIX message queues unseen";
        // Said once, where the case's output begins.
        static bool said = false;
        if (!std::exchange(said, true)) {
            std::cout << "POSIX message queues unseen: no /dev/mqueue lists them, and the driver "
                         "can mount their file system nowhere of its own ("
                      << std::strerror(detached_error) << ")\n";
        }
    }
    if (mounted) {
        umount2(folder.c_str(), MNT_DETACH);
    }
    fs::remove(folder, ignored);
    return facts;
}

std::string unattributed(const std::string &fact)
{
    const Isolation &own = isolation();
    const auto is_in = [&fact](std::string_view folder) {
        return fact.compare(0, folder.size(), folder) == 0;
    };
    if (!own.own_ipc && (is_in("/proc/sysvipc/") || is_in("/dev/mqueue"))) {
        return "the driver has no IPC namespace of its own (" + own.why_no_ipc +
               "), and another process of uid " + std::to_string(geteuid()) +
               " makes and removes such objects as the program would";
    }
    if (!own.own_shm && is_in("/dev/shm")) {
        return "the driver has no /dev/shm of its own (" + own.why_no_shm +
               "), and another process of uid " + std::to_string(geteuid()) +
               " makes and removes such objects as the program would";
    }
    return {};
}

// The shared folders and file times.

std::string modified_time(const fs::path &path)
{
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0) {
        throw Broken{"cannot read the time of " + path.string()};
    }
    return std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
}

std::vector<fs::path> shared_folders() { return {}; }

bool is_left_aside(const fs::path &path) { return fs::is_symlink(path); }

} // namespace run_case
