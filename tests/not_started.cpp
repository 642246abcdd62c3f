// Ends as a Windows process ends that the loader could not start for want
// of open files: for the check that the case driver names that as the
// system's failure, not as the program's outcome.
int main()
{
    constexpr unsigned int too_many_open_files = 0xC000011FU;
    return static_cast<int>(too_many_open_files);
}
