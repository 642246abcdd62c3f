// run_case: the modes of the program's standard streams, each with the name
// its option takes. What each one gives the program is said once, in
// streams.cpp.
#ifndef PARSE_RECORD_MODES_HPP
#define PARSE_RECORD_MODES_HPP

#include <array>
#include <cstddef>
#include <string_view>

namespace run_case {

// The program's standard input.
enum class Stdin {
    empty,    // at end of file from the start (the null device)
    closed,   // no standard input at all
    endless,  // a pipe that never runs dry
    silent,   // a pipe that stays open and never delivers a byte
    file,     // a regular file that holds another record
    terminal, // a terminal (Linux) or console (Windows) that holds a line typed
              // before the program started
};

// The program's standard output.
enum class Stdout {
    file,                // a new file
    after_callers_bytes, // a file that holds the caller's bytes, opened at their end
    appending,           // a file that holds the caller's bytes, opened for appending
    pipe,                // a pipe whose reader takes everything as it comes
    terminal,            // the terminal or console, whose screen is what counts
    gone,                // a pipe whose reader has gone before the program starts
    closed,              // no standard output at all
    readonly,            // a file opened for reading only
    full,                // /dev/full, where it exists
    limited,             // takes the allowed bytes (Setup::stdout_limit), and every
                         // write past them fails
    message_pipe,        // a pipe that keeps each write apart (Windows), where each
                         // write must be exactly one line
    null,                // the null device (/dev/null, NUL)
    socket,              // a stream socket whose peer takes everything (Linux)
    held,                // a pipe that holds the program's first write until every
                         // copy of it has started (--copies): filled before it
                         // starts (Linux), or a message pipe (Windows)
    appending_past_2gib, // a sparse file of the caller's past 2 GiB, opened for
                         // appending, whose first and last bytes are the caller's
    appending_past_4gib, // the same, past 4 GiB
    fifo,                // a named pipe (FIFO) whose reader takes everything (Linux)
    read_write,          // a new file opened for reading and writing, as `1<>file` opens it
};

// The program's standard error.
enum class Stderr {
    pipe,     // a pipe whose reader takes everything
    closed,   // no standard error at all
    full,     // /dev/full, where it exists
    terminal, // the terminal or console, as an interactive user has it
};

// How the program is named when it starts: by its own path, through a
// symbolic link or as a copy under another name, or with another argv[0].
// A copy or a link lies in a folder with settings files beside it.
enum class StartedAs { itself, symlink, copy, argv0 };

template <typename Mode> struct ModeName {
    Mode mode{};
    std::string_view name;
    // The stream is the terminal, which is made before any other stream is
    // open (terminal.hpp).
    bool on_terminal{false};
};
template <typename Mode> ModeName(Mode, const char *) -> ModeName<Mode>;
template <typename Mode> ModeName(Mode, const char *, bool) -> ModeName<Mode>;

template <typename Mode, std::size_t size>
constexpr bool is_on_terminal(Mode mode, const std::array<ModeName<Mode>, size> &modes)
{
    for (const ModeName<Mode> &row : modes) {
        if (row.mode == mode) {
            return row.on_terminal;
        }
    }
    return false;
}

// Each table's size is its rows': a row is all a new mode needs here.
inline constexpr std::array stdin_modes{
    ModeName{Stdin::empty, "empty"},     ModeName{Stdin::closed, "closed"},
    ModeName{Stdin::endless, "endless"}, ModeName{Stdin::silent, "silent"},
    ModeName{Stdin::file, "file"},       ModeName{Stdin::terminal, "terminal", true},
};
inline constexpr std::array stdout_modes{
    ModeName{Stdout::file, "file"},
    ModeName{Stdout::after_callers_bytes, "after-callers-bytes"},
    ModeName{Stdout::appending, "appending"},
    ModeName{Stdout::pipe, "pipe"},
    ModeName{Stdout::terminal, "terminal", true},
    ModeName{Stdout::gone, "gone"},
    ModeName{Stdout::closed, "closed"},
    ModeName{Stdout::readonly, "readonly"},
    ModeName{Stdout::full, "full"},
    ModeName{Stdout::limited, "limited"},
    ModeName{Stdout::message_pipe, "message-pipe"},
    ModeName{Stdout::null, "null"},
    ModeName{Stdout::socket, "socket"},
    ModeName{Stdout::held, "held"},
    ModeName{Stdout::appending_past_2gib, "appending-past-2gib"},
    ModeName{Stdout::appending_past_4gib, "appending-past-4gib"},
    ModeName{Stdout::fifo, "fifo"},
    ModeName{Stdout::read_write, "read-write"},
};
inline constexpr std::array stderr_modes{
    ModeName{Stderr::pipe, "pipe"},
    ModeName{Stderr::closed, "closed"},
    ModeName{Stderr::full, "full"},
    ModeName{Stderr::terminal, "terminal", true},
};
inline constexpr std::array started_as_modes{
    ModeName{StartedAs::itself, "itself"},
    ModeName{StartedAs::symlink, "symlink"},
    ModeName{StartedAs::copy, "copy"},
    ModeName{StartedAs::argv0, "argv0"},
};

} // namespace run_case

#endif
