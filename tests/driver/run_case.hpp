// run_case: what the driver's parts share. run_case.cpp reads the options,
// runs the case and compares; run.cpp gives the program the streams that the
// case's modes name and watches it, over the platform's primitives, which
// process-posix.cpp and process-win32.cpp hold; tools-linux.cpp and
// tools-win32.cpp set up the tools a case may need beyond the program
// (strace, a locale).
#ifndef PARSE_RECORD_RUN_CASE_HPP
#define PARSE_RECORD_RUN_CASE_HPP

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace run_case {

namespace fs = std::filesystem;

// The driver's exit statuses.
constexpr int exit_passed = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr int exit_skipped = 77; // CTest's SKIP_RETURN_CODE

// Well under CTest's TIMEOUT, so that a hang fails with the driver's reason.
constexpr std::chrono::seconds time_limit{10};

// ---- the modes ------------------------------------------------------------
// Each stream's modes, with the name its option takes. run.cpp says once
// what each mode gives the program; where a platform has no way to give it,
// its primitive throws Skip with the reason.

// The program's standard input.
enum class Stdin {
    empty,    // at end of file from the start (the null device)
    closed,   // no standard input at all
    endless,  // a pipe that never runs dry
    silent,   // a pipe that stays open and never delivers a byte
    file,     // a regular file that holds another record
    terminal, // a terminal (POSIX) or console (Windows) that holds a line typed
              // before the program started
};

// The program's standard output. `compared`: whether what the program wrote
// there is compared with the outcome's -stdout.txt; the driver saves it
// wherever it reads it itself (a pipe, a terminal) or finds it in a file.
enum class Stdout {
    file,                // a new file
    after_callers_bytes, // a file that holds the caller's bytes, opened at their end
    appending,           // a file that holds the caller's bytes, opened for appending
    pipe,                // a pipe whose reader takes everything as it comes
    terminal,            // a terminal or console, whose screen is what counts
    gone,                // a pipe whose reader has gone before the program starts
    closed,              // no standard output at all
    readonly,            // a file opened for reading only
    full,                // /dev/full, where it exists
    limited,             // takes the allowed bytes (Setup::stdout_limit), and every
                         // write past them fails
    message_pipe,        // a pipe that keeps each write apart (Windows), where each
                         // write must be exactly one line
    null,                // the null device (/dev/null, NUL)
    socket,              // a stream socket whose peer takes everything (POSIX)
};

// The program's standard error; only a pipe is compared.
enum class Stderr {
    pipe,   // a pipe whose reader takes everything (compared)
    closed, // no standard error at all
    full,   // /dev/full, where it exists
};

template <typename Mode> struct ModeName {
    Mode mode{};
    std::string_view name;
    bool compared{false};
};

constexpr std::array<ModeName<Stdin>, 6> stdin_modes{{
    {Stdin::empty, "empty", false},
    {Stdin::closed, "closed", false},
    {Stdin::endless, "endless", false},
    {Stdin::silent, "silent", false},
    {Stdin::file, "file", false},
    {Stdin::terminal, "terminal", false},
}};
constexpr std::array<ModeName<Stdout>, 13> stdout_modes{{
    {Stdout::file, "file", true},
    {Stdout::after_callers_bytes, "after-callers-bytes", true},
    {Stdout::appending, "appending", true},
    {Stdout::pipe, "pipe", true},
    {Stdout::terminal, "terminal", true},
    {Stdout::gone, "gone", false},
    {Stdout::closed, "closed", false},
    {Stdout::readonly, "readonly", false},
    {Stdout::full, "full", false},
    {Stdout::limited, "limited", true},
    {Stdout::message_pipe, "message-pipe", true},
    {Stdout::null, "null", false},
    {Stdout::socket, "socket", true},
}};
constexpr std::array<ModeName<Stderr>, 3> stderr_modes{{
    {Stderr::pipe, "pipe", true},
    {Stderr::closed, "closed", false},
    {Stderr::full, "full", false},
}};

template <typename Mode, std::size_t size>
constexpr bool is_compared(Mode mode, const std::array<ModeName<Mode>, size> &modes)
{
    for (const ModeName<Mode> &entry : modes) {
        if (entry.mode == mode) {
            return entry.compared;
        }
    }
    return false;
}

// ---- a case ---------------------------------------------------------------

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

    [[nodiscard]] std::vector<fs::path> all() const
    {
        return {run, home, tmp, appdata, localappdata};
    }
};

// How to start the program for one case.
struct Setup {
    std::vector<std::string> command;
    std::string argv0; // where not empty, the program's argv[0] in place of command's first
    fs::path work;
    Folders folders;
    Stdin in{Stdin::empty};
    Stdout out{Stdout::file};
    Stderr err{Stderr::pipe};
    bool ignore_sigpipe{false};
    bool shared_group{false}; // the program joins a process group that a sentinel leads
    bool empty_env{false};
    std::vector<std::string> env;   // NAME=VALUE, set on top of the environment
    fs::path stdin_file;            // what Stdin::file gives
    fs::path inherited_file;        // where not empty, a file the program inherits
                                    // open beside its standard streams
    fs::path stdout_file;           // where captured standard output goes
    std::uintmax_t stdout_limit{0}; // bytes that Stdout::limited lets through
};

// What the program did.
struct Outcome {
    std::string result; // "exit N" or "killed by SIGNAME"
    std::string err;    // its standard error, where it is captured
    bool timed_out{false};
    std::string left_running; // processes of it still running when it had ended
    std::string failure;      // what the driver saw go wrong on the way, if anything
};

// How the program is named when it starts: by its own path, through a
// symbolic link or as a copy under another name, or with another argv[0].
enum class StartedAs { itself, symlink, copy, argv0 };
constexpr std::array<ModeName<StartedAs>, 4> started_as_modes{{
    {StartedAs::itself, "itself", false},
    {StartedAs::symlink, "symlink", false},
    {StartedAs::copy, "copy", false},
    {StartedAs::argv0, "argv0", false},
}};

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
    bool read_only_folder{false}; // the program runs in a folder it cannot write to
    fs::path names_unlike;        // a program built alike: each name-like string that the
                                  // program's binary holds and its does not is set as a
                                  // variable for the program
};

// The case failed for the reason given, before the program's outcome could
// be compared.
struct Failed {
    std::string reason;
};
// The case cannot be run here, for a reason that is not the program's fault.
struct Skip {
    std::string reason;
};
// The driver itself could not do its job.
struct Broken {
    std::string what;
};

// What a file holds that the program's caller wrote before it: in the file
// standard output continues (after_callers_bytes, appending) and in the
// inherited file, which the program must leave as it is.
constexpr std::string_view callers_bytes{"the caller's own text, before the program ran\n"};

// A line typed on the terminal or console before the program starts, which
// it must leave there unread.
constexpr std::string_view typed_ahead{"typed before the program started\n"};

// What the endless standard input says, over and over: a record of the same
// shape as the program's own, so a program that reads it shows it.
constexpr std::string_view endless_line{"AAA 999 SSSSS 2.5\n"};

// ---- run_case.cpp ----------------------------------------------------------

std::string read_file(const fs::path &path);
void write_file(const fs::path &path, std::string_view text);
// A text as C string literals, one a line, so that a stray CR, a missing
// newline or a NUL shows.
std::string escaped(std::string_view text);
// Prints both sides of a mismatch; returns whether they matched.
bool same(std::string_view what, const fs::path &expected_file, std::string_view actual);
// The program's environment, NAME=VALUE: the platform's fixed variables for
// the case's folders (none for an empty environment), those of the driver's
// that the sanitizers and Wine need, and the case's own on top.
std::vector<std::string> environment(const Setup &setup);

// ---- run.cpp ---------------------------------------------------------------

// Runs the program once as `setup` says and returns what it did. Its
// standard streams are as the setup's modes say. While it runs, one thread
// reads standard error, another reads standard output wherever the driver
// holds its other end (a pipe, a terminal, a message pipe), and a third
// feeds an endless standard input. Once the program has started, the driver
// keeps only its own ends, so that each pipe ends with the program; a silent
// standard input is closed only after the program has ended. The program
// runs in `setup.folders.run`, in a process group (POSIX) or job object
// (Windows) of its own, which is ended when it ends or when `time_limit` is
// up, so nothing that it started outlives the case; a process of it that is
// still running when the program has ended is reported, and so is what it
// changed of what it shares with its caller (the open files' descriptions,
// the inherited file, the terminal or console, the process group). Captured
// standard output is left in `setup.stdout_file`.
Outcome run(const Setup &setup);

// ---- process-posix.cpp, process-win32.cpp: the platform's primitives -------

// An owned handle of the system's: a file descriptor on POSIX, a HANDLE on
// Windows, closed when it goes out of scope. None is open in a program the
// driver starts but the standard streams and the inherited file that it is
// given.
struct HandleTraits {
#ifdef _WIN32
    using Native = void *;
    static constexpr Native none = nullptr;
#else
    using Native = int;
    static constexpr Native none = -1;
#endif
    static bool is_none(Native native);
    static void close(Native native);
};

class Handle {
  public:
    using Native = HandleTraits::Native;
    Handle() = default;
    explicit Handle(Native native)
        : native_{HandleTraits::is_none(native) ? HandleTraits::none : native}
    {
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    Handle(Handle &&other) noexcept : native_{std::exchange(other.native_, HandleTraits::none)} {}
    Handle &operator=(Handle &&other) noexcept
    {
        std::swap(native_, other.native_);
        return *this;
    }
    ~Handle() { reset(); }
    [[nodiscard]] Native get() const { return native_; }
    [[nodiscard]] bool is_open() const { return !HandleTraits::is_none(native_); }
    void reset()
    {
        if (is_open()) {
            HandleTraits::close(native_);
            native_ = HandleTraits::none;
        }
    }

  private:
    Native native_{HandleTraits::none};
};

// Which way the program uses a stream: the handles made for it are the ones
// it may inherit (Windows), the driver's ends are not.
enum class Direction { to_program, from_program };

struct Pipe {
    Handle program_end;
    Handle driver_end;
};

// The null device (/dev/null, NUL).
Handle open_null(Direction direction);
// A file: to_program reads one that exists; from_program writes one, made
// anew or emptied.
Handle open_file(const fs::path &path, Direction direction);
// An anonymous pipe.
Pipe make_pipe(Direction direction);
// A file that holds what it holds, opened to write at its end, or for
// appending.
Handle open_at_end(const fs::path &path, bool appending);
// A file the program inherits open beside its standard streams, to read and
// write (POSIX descriptor 3; Windows, the C runtime's descriptor 3).
Handle open_inherited(const fs::path &path);
// Makes the program's working folder one it cannot write to, for the rest
// of the driver's run; or Skip.
void make_read_only(const fs::path &folder);
// Another handle for the same open file description, the driver's own.
Handle duplicate(const Handle &handle);
// What the program could change of an open file description that its
// caller shares (POSIX: the status flags, O_NONBLOCK among them; Windows:
// a pipe's wait mode).
std::string shared_state(const Handle &handle);
// The description's offset, where it has one (a regular file).
std::optional<std::uintmax_t> offset_of(const Handle &handle);
// Whether another process could lock the file now (a lock that the program
// took on the description outlives it, with the caller's copy).
bool can_lock(const fs::path &path);
// A device on which every write fails for want of space (/dev/full), or
// Skip where there is none.
Handle open_full_device();
// A connected pair of stream sockets, or Skip where there is none.
Pipe make_socket_pair(Direction direction);
// A pipe from the program that keeps each write apart and holds one byte,
// so that a write completes only once the driver has read it; or Skip.
Pipe make_message_pipe();
// Where a write past `bytes` fails: a file under a file size limit (POSIX),
// or the message pipe, whose driver end takes only that much (Windows).
struct LimitedOutput {
    Handle program_end;
    Handle message_reader;        // the driver's end, where it is a message pipe
    std::uintmax_t file_limit{0}; // the file size limit the program starts under, if any
};
LimitedOutput make_limited_output(const fs::path &file, std::uintmax_t bytes);

// Reads what is there, up to `size` bytes; 0 at the end of the stream.
std::size_t read_some(const Handle &handle, char *buffer, std::size_t size);
// Reads `handle` to its end into `text` (in run.cpp, over read_some).
void drain(const Handle &handle, std::string &text);
// Writes all of `text`; false once the other end has gone.
bool write_all(const Handle &handle, std::string_view text);
// What waits in a message pipe: whether it is still open, and the size of
// the write under way (0 while none is).
struct Waiting {
    bool open{false};
    std::size_t bytes{0};
};
Waiting peek_message(const Handle &pipe);
void sleep_briefly();

// A terminal (a POSIX pseudo-terminal, not the program's controlling
// terminal, so its end signals no one) or the driver's console (Windows),
// on which `typed_ahead` is typed before the program starts and nothing
// after; Skip where the driver cannot have one.
class Terminal {
  public:
    Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    Terminal(Terminal &&) = delete;
    Terminal &operator=(Terminal &&) = delete;
    ~Terminal();
    // A handle on it for the program's standard input or output.
    Handle open_for(Direction direction);
    // Called on a thread of its own while the program runs, returns once the
    // program has gone: POSIX reads the terminal's other end.
    void watch();
    // Called once the program and all it started have gone.
    void program_gone();
    // What the program wrote to it, as it wrote it; `failure` says what else
    // it did to it (colours, on Windows).
    std::string written(std::string &failure);
    // What the program left changed of what outlives it: the settings
    // (POSIX: termios; Windows: the code pages, the modes, the title) and
    // the line typed before it started, which must be waiting still.
    std::string changes();

  private:
    struct Native;
    std::unique_ptr<Native> native_;
};

// The program, started with the given standard streams (an empty handle:
// none) in a process group (POSIX) or job object (Windows) of its own, or in
// a sentinel's group where `Setup::shared_group` says so, under `file_limit`
// where that is not 0. `console`: the program is given the driver's console
// (Windows).
struct Streams {
    const Handle &in;
    const Handle &out;
    const Handle &err;
    const Handle &inherited; // the extra inherited file, if open
};
class Process {
  public:
    Process(const Setup &setup, const Streams &streams, bool console, std::uintmax_t file_limit);
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    Process(Process &&) = delete;
    Process &operator=(Process &&) = delete;
    // Ends its group or job, if end_all has not.
    ~Process();
    // Waits until the program ends or the deadline passes; returns whether
    // it ended. It is not reaped, so that its group cannot be taken over.
    [[nodiscard]] bool wait_until(std::chrono::steady_clock::time_point deadline) const;
    // Whether it has ended, without waiting; from any thread.
    [[nodiscard]] bool has_ended() const;
    // The processes of its group or job other than itself still running.
    [[nodiscard]] std::string others_running() const;
    // What it ended of the processes it shares its group with.
    [[nodiscard]] std::string others_ended() const;
    // Ends its group or job and reaps it.
    void end_all();
    // "exit N" or "killed by SIGNAME", once it has ended.
    [[nodiscard]] std::string result() const;

  private:
    struct Native;
    std::unique_ptr<Native> native_;
};

// A thread that runs `job`; join() waits for it and throws what it threw.
// The destructor joins one not yet joined. MinGW's win32 thread model has
// no std::thread.
class JoiningThread {
  public:
    explicit JoiningThread(std::function<void()> job);
    JoiningThread(const JoiningThread &) = delete;
    JoiningThread &operator=(const JoiningThread &) = delete;
    JoiningThread(JoiningThread &&) = delete;
    JoiningThread &operator=(JoiningThread &&) = delete;
    ~JoiningThread();
    void join();

  private:
    void run_job() noexcept; // on the thread: runs the job, keeps what it threw
    void wait();             // the platform's join, where not yet joined
    struct Native;
    std::function<void()> job_;
    std::exception_ptr error_;
    std::unique_ptr<Native> native_;
};

// Readies the driver's own process before any case runs.
void prepare_driver();
// The driver's own environment, NAME=VALUE.
std::vector<std::string> driver_environment();
// The names of the driver's variables that every program gets.
const std::vector<std::string> &kept_variables();
// The variables that every program starts from here, for its folders.
std::vector<std::string> fixed_variables(const Folders &folders);
// Whether variable names are the same whatever their case (Windows).
bool names_ignore_case();
// When a file or folder was last modified, as finely as the system keeps it
// (MinGW's standard library gives whole seconds only).
std::string modified_time(const fs::path &path);
// A folder outside the case's that the program shares with every other
// program, and must leave as it was: `whole`, all that lies under it, by
// name, size and time; else only its own entries, a file by size and time
// and a folder by name.
struct SharedFolder {
    fs::path path;
    bool whole{true};
};
// Such folders (under Wine: Wine's TMPDIR, which the program's environment
// names, and the prefix's drive C:)...
std::vector<SharedFolder> shared_folders();
// ... but for the platform's own folders in them (Wine's server folder) and
// links that lead out of them, which the snapshot does not go into.
bool is_platforms_own(const fs::path &folder);

// ---- tools-linux.cpp, tools-win32.cpp --------------------------------------

// Puts the tools that the case needs around the program: builds its locale
// and points the program's LOCPATH to it, and puts strace in front of
// its command, after the runs that strace's settings are learnt from (a run
// of the program alone for the failed write, one of the runtime probe for
// the paths it opens). Throws Skip where this system has no such tool.
void wrap_in_tools(Options &options, const fs::path &trace);
// Whether the traced calls are what the case expects (true where nothing was
// traced).
bool trace_matches(const Options &options, const fs::path &trace);

} // namespace run_case

#endif
