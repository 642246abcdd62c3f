// run_case: folders as facts, taken before and after a case: the case's own,
// and those outside it that the program shares with every other program.
// folders.cpp walks them; each platform's file names its shared folders and
// reads its times.
#ifndef PARSE_RECORD_FOLDERS_HPP
#define PARSE_RECORD_FOLDERS_HPP

#include "facts.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace run_case {

namespace fs = std::filesystem;

// Every path under `folder` and the folder itself, with its kind, mode, size
// and time (and where `contents`, a file's contents), one fact a path, named by
// it. A folder's own time moves when an entry is made or removed in it, so
// a scratch file made and removed shows too. What the walk leaves aside is
// a fact by name alone, and the walk does not go into it.
Facts folder_facts(const fs::path &folder, bool contents);

// The folder itself by its mode and time, and each entry in it by name, a
// file by its mode, size and time too, without going into the folders in it or reading
// a file: for the folder a program lies in, a build's, in which CTest, the
// driver and Wine write only further down. A file that the program made,
// grew or made and removed beside itself shows.
Facts entry_facts(const fs::path &folder);

// When a file or folder was last modified, as finely as the system keeps it
// (MinGW's standard library gives whole seconds only).
std::string modified_time(const fs::path &path);
// The folders outside the case's that the program shares with every other
// program, walked whole without the files' contents (C: holds hundreds of
// megabytes): under Wine, the prefix's drive C:. None on Linux, where every other
// program changes /tmp: the opens check, which traces every path the
// program names, stands for them.
std::vector<fs::path> shared_folders();
// Whether the walk leaves `path` aside: a link (Wine links the user's shell
// folders to the Unix home, which would be walked again through each), or a
// folder that the platform writes in its own time (Wine's C:\windows\inf).
bool is_left_aside(const fs::path &path);

} // namespace run_case

#endif
