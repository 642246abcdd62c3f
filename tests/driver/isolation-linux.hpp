// run_case on Linux: what of the machine the driver has of its own for a
// case (prepare_driver), so that what lasts after the program is the
// program's alone and goes with the case.
#ifndef PARSE_RECORD_ISOLATION_LINUX_HPP
#define PARSE_RECORD_ISOLATION_LINUX_HPP

#include <filesystem>
#include <string>

namespace run_case {

namespace fs = std::filesystem;

struct Isolation {
    // System V objects and POSIX message queues: an IPC namespace.
    bool own_ipc{false};
    // /dev/shm: an empty tmpfs of the driver's mount namespace.
    bool own_shm{false};
    // Why each is not, where it is not.
    std::string why_no_ipc;
    std::string why_no_shm;
    // Whether /dev/mqueue lists the queues of the driver's own.
    bool queues_at_dev_mqueue{false};
};

const Isolation &isolation();

// Whether a mount made at `path` stays in the driver's own mount namespace
// (none made there reaches another process, nor outlives the driver).
bool may_mount_at(const fs::path &path);

// Ends what the driver started (the program's process group, a group's
// leader) when the driver is interrupted (SIGINT, SIGTERM, SIGQUIT,
// SIGHUP), then ends the driver as the signal would have.
void end_on_interrupt();

} // namespace run_case

#endif
