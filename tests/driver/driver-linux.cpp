// run_case's own process on Linux, and what it hands on to the program.

#include "driver.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables,readability-redundant-declaration)
extern char **environ;

namespace run_case {

namespace {

// Why the driver has no mount namespace of its own, where it has none.
std::string &no_mount_namespace()
{
    static std::string why{"the driver is not root"};
    return why;
}

// System V IPC and POSIX message queues of the driver's own, where it can
// have them: what the program leaves there is then its own (no other
// program's objects come and go among them), and it goes with the driver,
// not staying on the machine. /dev/shm stays the machine's: a build may lie
// there, the program among it.
void own_lasting_objects()
{
    if (unshare(CLONE_NEWIPC) != 0) {
        return;
    }
    // The queues' file system lists those of the IPC namespace it is
    // mounted in.
    struct stat folder = {};
    if (stat("/dev/mqueue", &folder) == 0 && S_ISDIR(folder.st_mode)) {
        mount("mqueue", "/dev/mqueue", "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    }
}

} // namespace

void prepare_driver()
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
    // Made while the driver has no thread but its first; they end with the
    // driver, and every mount and object made in them too.
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
            no_mount_namespace().clear();
            own_lasting_objects();
        } else {
            no_mount_namespace() = std::strerror(errno);
        }
    }
}

ReadOnlyFolder::ReadOnlyFolder(fs::path folder) : folder_{std::move(folder)}
{
    if (geteuid() != 0) {
        fs::permissions(folder_,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        return;
    }
    if (!no_mount_namespace().empty() ||
        mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        throw Skip{"as root, a folder's mode does not stop writes, and no read-only mount can be "
                   "made here: " +
                   (no_mount_namespace().empty() ? std::string{std::strerror(errno)}
                                                 : no_mount_namespace())};
    }
    mounted_ = true;
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    if (mounted_) {
        umount2(folder_.c_str(), MNT_DETACH);
        return;
    }
    std::error_code ignored;
    fs::permissions(folder_, fs::perms::owner_write, fs::perm_options::add, ignored);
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
