// run_case's shared folders and file times on Linux.

#include "errors.hpp"
#include "folders.hpp"

#include <sys/stat.h>

namespace run_case {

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
