// run_case: one case, as its options give it, and what the program did.
#ifndef PARSE_RECORD_CASE_HPP
#define PARSE_RECORD_CASE_HPP

#include "errors.hpp"
#include "modes.hpp"
#include "terminal.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace run_case {

// The driver's text is UTF-8 on every platform, the names of paths in it
// too: a path is made from text by fs::u8path and read back by u8string(),
// since on Windows, whose own names are UTF-16, a narrow path is taken in
// the ANSI code page, which cannot hold every name.
namespace fs = std::filesystem;

// What the caller writes after the program, as a shell's next command does,
// with the platform's line end: through its copy of standard output and
// error, where it must arrive, and to the terminal, where it must show as
// written, all the program wrote coming before it.
#ifdef _WIN32
constexpr std::string_view callers_line{"the caller's line, after the program\r\n"};
#else
constexpr std::string_view callers_line{"the caller's line, after the program\n"};
#endif

// The driver's exit statuses.
constexpr int exit_passed = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr int exit_skipped = 77; // CTest's SKIP_RETURN_CODE

// Well under CTest's TIMEOUT, so that a hang fails with the driver's reason.
constexpr std::chrono::seconds time_limit{10};

// What a file holds that the program's caller wrote before it: in the file
// standard output continues (after_callers_bytes, appending) and in the
// inherited file, which the program must leave as it is.
constexpr std::string_view callers_bytes{"the caller's own text, before the program ran\n"};

// What the endless standard input says, over and over: a record of the same
// shape as the program's own, so a program that reads it shows it.
constexpr std::string_view endless_line{"AAA 999 SSSSS 2.5\n"};

// The folders of one case, all inside its work folder. The program runs in
// `run`, with its home and temporary folders (and on Windows its application
// data folders) pointing to the others; the driver's own files lie outside
// them.
struct Folders {
    fs::path run;
    fs::path home;
    fs::path tmp;
    fs::path appdata;
    fs::path localappdata;
    // Where the program runs as a copy or through a link: the folder it
    // lies in, with settings files beside it (none otherwise).
    fs::path beside;

    [[nodiscard]] std::vector<fs::path> all() const
    {
        std::vector<fs::path> folders{run, home, tmp, appdata, localappdata};
        if (!beside.empty()) {
            folders.push_back(beside);
        }
        return folders;
    }
};

// Copies of the program started together: each counts itself in once it
// has started, and a stream that holds its first write (Stdout::held)
// lets it through once all have.
struct StartGate {
    int copies{1};
    std::atomic<int> started{0};
};

// How to start the program for one case.
struct Setup {
    std::vector<std::string> command;
    std::string argv0; // where not empty, the program's argv[0] in place of command's first
    fs::path work;     // the driver's own files for the case
    Folders folders;
    Stdin in{Stdin::empty};
    Stdout out{Stdout::file};
    Stderr err{Stderr::pipe};
    bool ignore_sigpipe{false};
    bool shared_group{false}; // the program joins a process group that another process leads
    bool empty_env{false};
    bool background{false};         // a background job of its terminal, not the foreground one
    bool own_terminal_state{false}; // the terminal or console in a state of the caller's own
    std::vector<std::string> env;   // NAME=VALUE, set on top of the environment
    fs::path stdin_file;            // the file Stdin::file gives
    fs::path output_file;           // the file that standard output's file modes give
    fs::path inherited_file;        // where not empty, a file the program inherits
                                    // open beside its standard streams
    std::uintmax_t stdout_limit{0}; // bytes that Stdout::limited lets through
    std::optional<TerminalSize> terminal_size; // where given, the size the terminal reports
    // The program may open no descriptor beyond those it is given
    // (RLIMIT_NOFILE, Linux).
    bool few_descriptors{false};
    // Alone on a console of its own, as Explorer starts it (Windows).
    bool new_console{false};
    std::shared_ptr<StartGate> gate; // where given, the copies this run is one of
};

// What the program wrote to one of its streams, where the stream's mode
// compares it: `text` starts with `before`, what the caller had there, and
// the rest is the program's.
struct Captured {
    bool compared{false};
    std::string text;
    std::string before;
};

// What the program did.
struct Outcome {
    std::string result; // "exit N" or "killed by SIGNAME"
    Captured out;
    Captured err;
    // What the terminal or console shows, where standard output or error
    // is there: the report, then the error line, of the streams on it.
    std::optional<std::string> screen;
    // The outcome's files ("stdout", "stderr") whose texts the screen shows,
    // in that order.
    std::vector<std::string_view> on_screen;
    bool timed_out{false};
    std::string left_running; // processes of it still running when it had ended
    std::string failure;      // what the driver saw go wrong on the way, if anything
};

// The case as its options give it: the program's setup and what to check.
struct Options {
    Setup setup;
    fs::path expect;        // the outcome's files: <expect>-stdout.txt and so on
    fs::path strace_expect; // the traced calls the program must make
    fs::path opens_as;      // a program that uses the runtimes alone: the
                            // program may open no path that this one does not
    int fail_write{0};      // the program's write that fails once, counting from 1
    std::string locale;     // a locale to build, which the case's --env names
    StartedAs started_as{StartedAs::itself};
    int copies{1};                // copies of the program started together, each compared alone
    bool read_only_folder{false}; // the program runs in a folder it cannot write to
    fs::path names_unlike;        // a program built alike: each name-like string that the
                                  // program's binary holds and its does not is set as a
                                  // variable for the program
};

// The text helpers of the driver's parts (case.cpp).
std::string read_file(const fs::path &path);
void write_file(const fs::path &path, std::string_view text);
// A byte as it stands in a C string literal (\n, \x01, \").
std::string escaped_byte(char c);
// A text as C string literals, one a line, so that a stray CR, a missing
// newline or a NUL shows.
std::string escaped(std::string_view text);
// An outcome's file, written with LF line ends, as the program writes its
// text here: on Windows, whose standard streams are text streams, each line
// ends with CR LF. Read where it lies, so that an edit shows at the next run.
std::string outcome_text(const fs::path &path);
// A mismatch of `actual` with the outcome file's text, as the case's failure (both
// sides as escaped text); nothing where they are the same.
std::string mismatch(std::string_view what, const fs::path &expected_file, std::string_view actual);

} // namespace run_case

#endif
