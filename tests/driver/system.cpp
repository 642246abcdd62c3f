// run_case: the whole of what the driver watches of the system.

#include "system.hpp"

#include "folders.hpp"

namespace run_case {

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
