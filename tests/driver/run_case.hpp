// run_case: what the driver's parts share. run_case.cpp reads the options,
// runs the case and compares; process-posix.cpp and process-win32.cpp start
// and watch the program; tools-linux.cpp and tools-win32.cpp set up the
// tools a case may need beyond the program (strace, a locale).
#ifndef PARSE_RECORD_RUN_CASE_HPP
#define PARSE_RECORD_RUN_CASE_HPP

#include <chrono>
#include <cstdint>
#include <filesystem>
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
constexpr std::chrono::seconds default_time_limit{10};

// The program's standard input.
enum class Stdin {
    empty,    // at end of file from the start
    closed,   // no standard input at all
    endless,  // a pipe that never runs dry
    silent,   // a pipe that stays open and never delivers a byte
    file,     // a regular file that holds another record
    terminal, // a terminal (POSIX) or console (Windows) on which nobody types
};

// The program's standard output.
enum class Stdout {
    file,     // a new file
    pipe,     // a pipe whose reader takes everything as it comes
    terminal, // a terminal or console, whose screen is what counts
    gone,     // a pipe whose reader has gone before the program starts
    closed,   // no standard output at all
    readonly, // a file opened for reading only
    full,     // /dev/full, where it exists
    limited,  // takes the allowed bytes (Setup::stdout_limit), and every
              // write past them fails
    lines,    // a pipe that keeps each write apart, where each write must be
              // exactly one line (Windows)
};

// The program's standard error.
enum class Stderr {
    pipe,   // a pipe whose reader takes everything (compared)
    closed, // no standard error at all
    full,   // /dev/full, where it exists
};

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
    fs::path work;
    Folders folders;
    Stdin in{Stdin::empty};
    Stdout out{Stdout::file};
    Stderr err{Stderr::pipe};
    bool ignore_sigpipe{false};
    bool empty_env{false};
    std::vector<std::string> env;   // NAME=VALUE, set on top of the environment
    fs::path stdin_file;            // what Stdin::file gives
    fs::path stdout_file;           // where captured standard output goes
    std::uintmax_t stdout_limit{0}; // bytes that Stdout::limited lets through
    std::chrono::seconds time_limit{default_time_limit};
};

// What the program did.
struct Outcome {
    std::string result; // "exit N" or "killed by SIGNAME"
    std::string err;    // its standard error, where it is captured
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
    std::string locale;     // a locale to build and run the program under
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

// What the endless standard input says, over and over: a record of the same
// shape as the program's own, so a program that reads it shows it.
constexpr std::string_view endless_line{"AAA 999 SSSSS 2.5\n"};

// An owned handle of the system's: a file descriptor on POSIX, a HANDLE on
// Windows. `Traits` names its type, the value that is none, and how one is
// closed; the handle is closed when it goes out of scope.
template <typename Traits> class Owned {
  public:
    using Native = typename Traits::Native;
    Owned() = default;
    explicit Owned(Native native) : native_{Traits::is_none(native) ? Traits::none : native} {}
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    Owned(Owned &&other) noexcept : native_{std::exchange(other.native_, Traits::none)} {}
    Owned &operator=(Owned &&other) noexcept
    {
        std::swap(native_, other.native_);
        return *this;
    }
    ~Owned() { reset(); }
    [[nodiscard]] Native get() const { return native_; }
    void reset()
    {
        if (!Traits::is_none(native_)) {
            Traits::close(native_);
            native_ = Traits::none;
        }
    }

  private:
    Native native_{Traits::none};
};

// ---- run_case.cpp ----------------------------------------------------------

std::string read_file(const fs::path &path);
// A text as C string literals, one a line, so that a stray CR, a missing
// newline or a NUL shows.
std::string escaped(std::string_view text);
// Prints both sides of a mismatch; returns whether they matched.
bool same(std::string_view what, const fs::path &expected_file, std::string_view actual);
// The program's environment, NAME=VALUE: the platform's fixed variables for
// the case's folders (none for an empty environment), those of the driver's
// that the sanitizers and Wine need, and the case's own on top.
std::vector<std::string> environment(const Setup &setup);
// Saves what the driver read of the program's standard output from a pipe
// or terminal, where the case captures it so.
void save_stdout(const Setup &setup, const std::string &written);

// ---- process-posix.cpp, process-win32.cpp ----------------------------------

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
// Folders outside the case's that the program's environment names, which it
// must leave as they were too (under Wine, Wine's TMPDIR)...
std::vector<fs::path> shared_folders();
// ... but for the platform's own folders in them (Wine's server folder).
bool is_platforms_own(const fs::path &folder);

// Runs the program once as `setup` says and returns what it did. Its
// standard streams are as the setup's modes say; a thread drains each pipe
// or terminal the driver reads while the program runs, and an endless
// standard input is fed by another. Once the program has started, the driver keeps
// only its own ends of the pipes, so that each pipe ends with the program; a
// silent standard input is closed only after the program has ended. The
// program runs in `setup.folders.run`, in a process group (POSIX) or job
// object (Windows) of its own, which is ended when it ends or when its time
// is up, so nothing that it started outlives the case; a process of it that
// is still running when the program has ended fails the case. Captured
// standard output is left in `setup.stdout_file`.
Outcome run(const Setup &setup);

// ---- tools-linux.cpp, tools-win32.cpp --------------------------------------

// Sets up what the case needs beyond the program (a locale, strace), in
// `options.setup`; throws Skip where this system cannot.
void use_tools(Options &options, const fs::path &trace);
// Whether the traced calls are what the case expects (true where nothing was
// traced).
bool trace_matches(const Options &options, const fs::path &trace);

} // namespace run_case

#endif
