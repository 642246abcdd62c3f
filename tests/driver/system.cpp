// run_case: the whole of what the driver watches of the system, and the one
// walk of a folder, for the case's folders and the shared ones alike.

#include "system.hpp"

#include "case.hpp"

#include <iomanip>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace run_case {

namespace {

constexpr std::string_view left_aside{"left aside"};

// A path's permission bits in octal, as ls -l's would be read: a folder
// given back with less than it had (a group's write bit) shows.
std::string mode_of(const fs::path &path)
{
    constexpr int digits = 4;
    std::ostringstream mode;
    mode << std::oct << std::setw(digits) << std::setfill('0')
         << static_cast<unsigned>(fs::symlink_status(path).permissions() & fs::perms::mask);
    return mode.str();
}

std::string state_of(const fs::path &path, bool contents)
{
    if (is_left_aside(path)) {
        return std::string{left_aside};
    }
    if (fs::is_regular_file(path)) {
        return "file " + mode_of(path) + " " + std::to_string(fs::file_size(path)) + " " +
               modified_time(path) + (contents ? " " + read_file(path) : "");
    }
    if (fs::is_directory(path)) {
        return "folder " + mode_of(path) + " " + modified_time(path);
    }
    return "other";
}

} // namespace

Facts entry_facts(const fs::path &folder)
{
    Facts facts;
    facts[folder.u8string()] = "folder " + mode_of(folder) + " " + modified_time(folder);
    for (const fs::directory_entry &entry : fs::directory_iterator{folder}) {
        facts[entry.path().u8string()] =
            entry.is_directory() ? "folder" : state_of(entry.path(), false);
    }
    return facts;
}

Facts folder_facts(const fs::path &folder, bool contents)
{
    Facts facts;
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        facts[folder.u8string()] = "none";
        return facts;
    }
    facts[folder.u8string()] = state_of(folder, contents);
    auto entry = fs::recursive_directory_iterator{folder};
    for (; entry != fs::recursive_directory_iterator{}; ++entry) {
        const std::string state = state_of(entry->path(), contents);
        if (state == left_aside) {
            entry.disable_recursion_pending();
        }
        facts[entry->path().u8string()] = state;
    }
    return facts;
}

Facts watched_system(const Folders &folders)
{
    // The case's work folder holds its folders and the driver's own files.
    Facts facts = lasting_objects(folders.run.parent_path());
    for (const fs::path &folder : folders.all()) {
        facts.merge(folder_facts(folder, true));
    }
    for (const fs::path &folder : shared_folders()) {
        facts.merge(folder_facts(folder, false));
    }
    return facts;
}

} // namespace run_case
