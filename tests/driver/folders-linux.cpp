// run_case's shared folders and file times on Linux.

#include "errors.hpp"
#include "folders.hpp"

#include <sys/stat.h>

namespace run_case {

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
