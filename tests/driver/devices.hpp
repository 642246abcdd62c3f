// run_case: the files, devices and pipes that a program's standard streams
// are, and what the system reports of each.
#ifndef PARSE_RECORD_DEVICES_HPP
#define PARSE_RECORD_DEVICES_HPP

#include "errors.hpp"
#include "facts.hpp"
#include "handle.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace run_case {

namespace fs = std::filesystem;

// How a handle may use what it is open on. `write` starts at the end of
// what a file holds; `append` writes at its end every time.
enum class Access { read, write, append, read_write };

// A file that exists.
Handle open_existing(const fs::path &path, Access access);
// A file made anew, or emptied, to write.
Handle create_file(const fs::path &path);

// The file that standard output's file modes give: made with `first` in it,
// with the program's end open as `access` and the path that the driver
// reads it back by while `kept` lives. On Linux it has no name (O_TMPFILE,
// in `path`'s folder), so that no other process (a file indexer that reads
// each new file) can read it and move its access time, which only the
// program may; where the file system has no such files, and on Windows,
// which keeps no access time that the driver checks, it is `path`.
struct OutputFile {
    Handle program_end;
    Handle kept;
    fs::path read_as;
};
OutputFile make_output_file(const fs::path &path, std::string_view first, Access access);
// The null device (/dev/null, NUL).
Handle open_null(Access access);
// Makes the file `size` bytes long, what lies past its end a hole that takes
// no space; Skip where the file system here would store it.
void make_sparse(const fs::path &path, std::uintmax_t size);

// An anonymous pipe.
struct Pipe {
    Handle read_end;
    Handle write_end;
};
Pipe make_pipe();

// Two connected stream sockets, each end both read and written.
struct SocketPair {
    Handle one;
    Handle other;
};

// What waits in a message pipe: whether it is still open, and the size of
// the write under way (0 while none is).
struct Waiting {
    bool open{false};
    std::size_t bytes{0};
};

// A pipe whose writer's first write waits until the driver reads: filled
// before the program starts (Linux), whose bytes `held` gets, or a message
// pipe (Windows), in which a write completes only once it is read.
Pipe make_held_pipe(std::string &held);

#ifdef _WIN32
constexpr bool message_pipes_hold_writes = true;
// Windows has neither a device that fails every write for want of space nor
// a socket that serves as a standard handle.
[[noreturn]] inline Handle open_full_device() { throw Skip{"Windows has no /dev/full"}; }
// Windows' named pipes are another kind of object than a FIFO in a folder.
[[noreturn]] inline Pipe make_fifo(const fs::path & /*path*/)
{
    throw Skip{"a FIFO in a folder is a Unix file; Windows' named pipes live in a namespace of "
               "their own"};
}
[[noreturn]] inline SocketPair make_socket_pair()
{
    throw Skip{"Windows has no socketpair, and a Winsock socket serves as a C runtime's standard "
               "handle only when made without overlapped I/O, which the driver does not build"};
}
// A pipe that keeps each write apart and holds one byte, so that a write
// completes only once the driver has read it; or Skip where the system
// gives it a larger buffer.
Pipe make_message_pipe();
Waiting peek_message(const Handle &read_end);
#else
constexpr bool message_pipes_hold_writes = false;
// A device on which every write fails for want of space, or Skip.
Handle open_full_device();
// A FIFO made at `path`, opened at both ends (its reader first, so that
// neither open waits). It must lie outside the folders the case watches
// (the work folder's run/): a FIFO there would be a file the walk sees.
Pipe make_fifo(const fs::path &path);
SocketPair make_socket_pair();
// Linux's pipes do not keep writes apart: strace shows the writes there.
[[noreturn]] inline Pipe make_message_pipe()
{
    throw Skip{"a pipe that keeps each write apart is Windows'; here strace shows the writes"};
}
inline Waiting peek_message(const Handle & /*read_end*/) { return {}; }
#endif

// Everything the system reports of an open file description and its file:
// on Linux all of fstat (device, inode, mode, links, owner, group, the
// device it is, size, and the access, modification and status change
// times in nanoseconds), the status flags (O_NONBLOCK among them) and the
// locks on the description (flock and open file description locks, as its
// fdinfo lists them; a POSIX lock ends with the process that took it), and
// a pipe's capacity; on
// Windows the file's attributes, creation and last write times (in 100 ns
// steps), size, links, volume and index, where the file has them (not its
// last access time, which Windows keeps lazily, if at all, and Wine moves
// where no byte was read), a pipe's state (its wait and read modes), and
// whether the file can be locked; on both, a file's offset counted back
// from its end ("bytes after the offset"), which a program that reads or
// seeks moves. Not the descriptor's own flags (close-on-exec), which are
// each process's own.
Facts description_facts(const Handle &handle);

// The names of the facts above that a run may change: a file's size and
// times move with writes, a pipe's times with reads and writes.
namespace fact {
constexpr std::string_view size{"size"};
// The space the file takes, which a file system may also take ahead of a
// file that grows.
constexpr std::string_view blocks{"blocks"};
constexpr std::string_view access_time{"access time"};
constexpr std::string_view modification_time{"modification time"};
constexpr std::string_view status_change_time{"status change time"};
// Wine gives a file's status change time as its creation time.
constexpr std::string_view creation_time{"creation time"};
} // namespace fact

} // namespace run_case

#endif
