// Ends as a Windows process ends that the loader could not start for want
// of open files (STATUS_TOO_MANY_OPENED_FILES): for the check that the case
// driver names that as the system's failure, not as the program's outcome.
int main() { return static_cast<int>(0xC000011FU); }
