// run_case's Linux files, devices, pipes and sockets.

#include "devices.hpp"

#include "case.hpp"
#include "parsers.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <sstream>
#include <string>
#include <utility>

namespace run_case {

namespace {

// Every descriptor the driver opens is close-on-exec: a program gets only
// those its request names.
Handle open_path(const fs::path &path, int flags)
{
    constexpr mode_t mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open's mode is variadic
    Handle fd{open(path.c_str(), flags | O_CLOEXEC, mode)};
    if (!fd.is_open()) {
        throw Broken{"cannot open " + path.string() + ": " + std::strerror(errno)};
    }
    return fd;
}

int flags_for(Access access)
{
    switch (access) {
    case Access::read:
        return O_RDONLY;
    case Access::write:
        return O_WRONLY;
    case Access::append:
        return O_WRONLY | O_APPEND;
    case Access::read_write:
        return O_RDWR;
    }
    return O_RDONLY;
}

// The locks on the open file description that `fd` is open on, as its
// fdinfo lists them, without their owners' numbers: the flock and open file
// description locks on it, which outlive the program with the caller's
// copy. /proc/locks would list every process's locks on the same file,
// another case's on /dev/null among them.
std::string locks_on(int fd)
{
    const Handle info = open_path("/proc/self/fdinfo/" + std::to_string(fd), O_RDONLY);
    return fdinfo_locks(drained(info));
}

} // namespace

Handle open_existing(const fs::path &path, Access access)
{
    Handle fd = open_path(path, flags_for(access));
    if (access == Access::write || access == Access::append) {
        lseek(fd.get(), 0, SEEK_END);
    }
    return fd;
}

Handle create_file(const fs::path &path) { return open_path(path, O_WRONLY | O_CREAT | O_TRUNC); }

OutputFile make_output_file(const fs::path &path, std::string_view first, Access access)
{
    constexpr mode_t mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open's mode is variadic
    Handle unnamed{open(path.parent_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode)};
    if (!unnamed.is_open()) {
        write_file(path, first);
        return {open_existing(path, access), Handle{}, path};
    }
    for (std::string_view left = first; !left.empty();) {
        const ssize_t wrote = write(unnamed.get(), left.data(), left.size());
        if (wrote <= 0) {
            throw Broken{"cannot write standard output's file: " +
                         std::string{std::strerror(errno)}};
        }
        left.remove_prefix(static_cast<std::size_t>(wrote));
    }
    const fs::path self = "/proc/self/fd/" + std::to_string(unnamed.get());
    Handle program_end = open_existing(self, access);
    return {std::move(program_end), std::move(unnamed), self};
}

Handle open_null(Access access) { return open_path("/dev/null", flags_for(access)); }

void make_sparse(const fs::path &path, std::uintmax_t size)
{
    const Handle fd = open_path(path, O_WRONLY);
    struct stat before = {};
    struct stat after = {};
    if (fstat(fd.get(), &before) != 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
        fstat(fd.get(), &after) != 0) {
        throw Skip{"cannot make a file of " + std::to_string(size) +
                   " bytes here: " + std::strerror(errno)};
    }
    if (after.st_blocks != before.st_blocks) {
        throw Skip{"the file system here stores a file's hole (" + path.parent_path().string() +
                   "): a file past 2 GiB would take that space"};
    }
}

Pipe make_held_pipe(std::string &held)
{
    // Filled without waiting: a write of a block goes whole or not at all,
    // so the last bytes go one at a time.
    Pipe pipe = make_pipe();
    const int fd = pipe.write_end.get();
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
    fcntl(fd, F_SETFL, O_NONBLOCK);
    constexpr std::size_t block = 4096;
    const std::string filler(block, 'x');
    for (const std::size_t size : {block, std::size_t{1}}) {
        while (write(fd, filler.data(), size) == static_cast<ssize_t>(size)) {
            held.append(filler, 0, size);
        }
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
    fcntl(fd, F_SETFL, 0);
    return pipe;
}

Pipe make_pipe()
{
    std::array<int, 2> ends{-1, -1};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        throw Broken{std::string{"cannot make a pipe: "} + std::strerror(errno)};
    }
    return {Handle{ends[0]}, Handle{ends[1]}};
}

Pipe make_fifo(const fs::path &path)
{
    constexpr mode_t mode = S_IRUSR | S_IWUSR;
    if (mkfifo(path.c_str(), mode) != 0) {
        throw Broken{"cannot make the FIFO " + path.string() + ": " + std::strerror(errno)};
    }
    // Read first without waiting for a writer; then the write end opens at
    // once, and reads wait for data again.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open is variadic
    Handle read_end{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    Handle write_end;
    if (read_end.is_open()) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open is variadic
        write_end = Handle{open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
    if (!write_end.is_open() || fcntl(read_end.get(), F_SETFL, 0) != 0) {
        throw Broken{"cannot open the FIFO " + path.string() + ": " + std::strerror(errno)};
    }
    return {std::move(read_end), std::move(write_end)};
}

SocketPair make_socket_pair()
{
    std::array<int, 2> ends{-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
        throw Broken{std::string{"cannot make a socket pair: "} + std::strerror(errno)};
    }
    return {Handle{ends[0]}, Handle{ends[1]}};
}

Handle open_full_device()
{
    if (access("/dev/full", W_OK) != 0) {
        throw Skip{"this system has no /dev/full"};
    }
    return open_path("/dev/full", O_WRONLY);
}

Facts description_facts(const Handle &handle)
{
    struct stat status = {};
    if (fstat(handle.get(), &status) != 0) {
        throw Broken{std::string{"cannot read what a descriptor is open on: "} +
                     std::strerror(errno)};
    }
    const auto octal = [](unsigned long number) {
        std::ostringstream text;
        text << "0" << std::oct << number;
        return text.str();
    };
    const auto nanoseconds = [](const timespec &time) {
        constexpr long long per_second = 1000000000;
        return std::to_string((static_cast<long long>(time.tv_sec) * per_second) + time.tv_nsec);
    };
    Facts facts{
        {"device", std::to_string(status.st_dev)},
        {"inode", std::to_string(status.st_ino)},
        {"mode", octal(status.st_mode)},
        {"links", std::to_string(status.st_nlink)},
        {"owner", std::to_string(status.st_uid)},
        {"group", std::to_string(status.st_gid)},
        {"device it is", std::to_string(status.st_rdev)},
        {std::string{fact::size}, std::to_string(status.st_size)},
        {std::string{fact::blocks}, std::to_string(status.st_blocks)},
        {"block size", std::to_string(status.st_blksize)},
        {std::string{fact::access_time}, nanoseconds(status.st_atim)},
        {std::string{fact::modification_time}, nanoseconds(status.st_mtim)},
        {std::string{fact::status_change_time}, nanoseconds(status.st_ctim)},
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
        {"status flags", octal(static_cast<unsigned long>(fcntl(handle.get(), F_GETFL)))},
        {"locks", locks_on(handle.get())},
    };
    // A pipe's capacity belongs to the pipe, which the caller's copy shares:
    // a program that resized it (F_SETPIPE_SZ) would leave it so.
    if (S_ISFIFO(status.st_mode)) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
        facts["pipe capacity"] = std::to_string(fcntl(handle.get(), F_GETPIPE_SZ));
    }
    if (S_ISREG(status.st_mode)) {
        const off_t offset = lseek(handle.get(), 0, SEEK_CUR);
        facts["bytes after the offset"] = std::to_string(status.st_size - offset);
    }
    return facts;
}

} // namespace run_case
