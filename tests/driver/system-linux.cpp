// run_case's lasting objects on Linux: the kernel's objects that outlive a
// process.

#include "system.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace run_case {

namespace {

std::vector<std::string> words_of(const std::string &line)
{
    std::istringstream stream{line};
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

// The System V objects of one kind, from the kernel's table, with the
// columns that only a call on the object itself changes: its key, id, mode,
// size, owner and creator. Not its times, last users or counts of
// messages and attachments, which move as its users use it.
void add_sysv(Facts &facts, const std::string &kind)
{
    static const std::vector<std::string> kept{"key",  "semid", "shmid", "msqid", "perms", "nsems",
                                               "size", "uid",   "gid",   "cuid",  "cgid"};
    const std::string table = "/proc/sysvipc/" + kind;
    std::ifstream file{table};
    std::string line;
    if (!std::getline(file, line)) {
        facts[table] = "unreadable: System V " + kind + " objects unseen";
        return;
    }
    const std::vector<std::string> columns = words_of(line);
    while (std::getline(file, line)) {
        const std::vector<std::string> values = words_of(line);
        std::string state;
        for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) {
            for (const std::string &name : kept) {
                if (columns[i] == name) {
                    state += (state.empty() ? "" : " ") + name + "=" + values[i];
                }
            }
        }
        facts[table + " " + (values.size() > 1 ? values[1] : line)] = state;
    }
}

// The objects in a folder of them (/dev/shm, /dev/mqueue), each by name,
// kind, mode, owner and, but for a folder, size; not by time, which moves
// with the object's use, nor by contents. The kernel keeps its objects at
// the top (a name there has no other slash): a folder that a program makes
// there is a fact by itself, but not what lies in it.
void add_objects(Facts &facts, const fs::path &folder)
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
        facts[entry->path().string()] = state_of(entry->path());
    }
    if (error) {
        facts[folder.string() + " (walk)"] = "cut short: " + error.message();
    }
}

} // namespace

Facts lasting_objects(const fs::path &scratch)
{
    Facts facts;
    for (const char *const kind : {"sem", "shm", "msg"}) {
        add_sysv(facts, kind);
    }
    add_objects(facts, "/dev/shm");
    // The kernel lists POSIX message queues only in a file system of their
    // own, mounted by convention on /dev/mqueue; where none is, the driver
    // mounts one for the look where it may (as root, in its own mount
    // namespace).
    constexpr long mqueue_magic = 0x19800202;
    struct statfs mounted = {};
    if (statfs("/dev/mqueue", &mounted) == 0 && mounted.f_type == mqueue_magic) {
        add_objects(facts, "/dev/mqueue");
        return facts;
    }
    const fs::path queues = scratch / "mqueue";
    std::error_code ignored;
    fs::create_directories(queues, ignored);
    if (mount("mqueue", queues.c_str(), "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
        // Named as a program sees them where the convention holds.
        Facts found;
        add_objects(found, queues);
        umount2(queues.c_str(), MNT_DETACH);
        for (const auto &[path, state] : found) {
            facts["/dev/mqueue" + path.substr(queues.string().size())] = state;
        }
    } else {
        facts["/dev/mqueue"] = "not mounted: POSIX message queues unseen";
    }
    fs::remove(queues, ignored);
    return facts;
}

} // namespace run_case
