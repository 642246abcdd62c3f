// run_case: the folders outside the case's own that the program shares with
// every other program, and the times of what lies in them.
#ifndef PARSE_RECORD_FOLDERS_HPP
#define PARSE_RECORD_FOLDERS_HPP

#include <filesystem>
#include <string>
#include <vector>

namespace run_case {

namespace fs = std::filesystem;

// When a file or folder was last modified, as finely as the system keeps it
// (MinGW's standard library gives whole seconds only).
std::string modified_time(const fs::path &path);
// A folder outside the case's that the program shares with every other
// program, and must leave as it was: `whole`, all that lies under it, by
// name, size and time; else only its own entries, a file by size and time
// and a folder by name.
struct SharedFolder {
    fs::path path;
    bool whole{true};
};
// Such folders (under Wine: Wine's TMPDIR, which the program's environment
// names, and the prefix's drive C:)...
std::vector<SharedFolder> shared_folders();
// ... but for the platform's own folders in them (Wine's server folder) and
// links that lead out of them, which the snapshot does not go into.
bool is_platforms_own(const fs::path &folder);

} // namespace run_case

#endif
