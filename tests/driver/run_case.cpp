// run_case: starts a program once, set up as one test case says, and checks
// what it did against an expected outcome: its standard output and standard
// error byte for byte, how it ended, and that it left its folders as they
// were and no process behind.
//
// usage: run_case --expect PREFIX --work DIR [option...] -- PROGRAM [ARG...]
//        run_case --skip REASON
//
//   --expect PREFIX    the outcome: PREFIX-stdout.txt and PREFIX-stderr.txt
//                      (each checked wherever the stream is captured) and
//                      PREFIX-result.txt ("exit N", or "killed by SIGNAME")
//   --work DIR         scratch folder for this case, emptied first; the
//                      program runs in DIR/run, with DIR/home as its home
//                      and DIR/tmp as its temporary folder
//   --stdin MODE       empty (default) | closed | endless | silent | file |
//                      terminal
//   --stdout MODE      file (default) | pipe | terminal | gone | closed |
//                      readonly | full | limited (takes exactly the bytes of
//                      PREFIX-stdout.txt) | lines (Windows)
//   --stderr MODE      pipe (default) | closed | full
//   --sigpipe MODE     default (default) | ignore: SIGPIPE in the program
//   --env NAME=VALUE   a variable for the program, on top of the fixed ones
//   --empty-env        an empty environment, but for the variables that the
//                      sanitizers and Wine need
//   --locale NAME      build locale NAME (as de_DE.UTF-8) with localedef and
//                      start the program under LC_ALL=NAME (Linux)
//   --strace FILE      trace the program: its reads of standard input and
//                      writes to standard output, one line a call, must be
//                      FILE (Linux)
//   --opens-as PROGRAM trace the paths the program opens, looks up or runs:
//                      each must be one that PROGRAM, which uses the same
//                      runtimes and nothing else, does too (Linux)
//   --fail-write N     the program's Nth write to standard output fails,
//                      once, with EIO, and the others succeed (Linux, with
//                      strace)
//   --time-limit SEC   how long the program may run (default 10)
//   --skip REASON      skip the case
//
// The modes are described in run_case.hpp. Exit status: 0 passed, 1 failed,
// 77 skipped, 2 bad usage.

#include "run_case.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace run_case {

std::string read_file(const fs::path &path)
{
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        throw Broken{"cannot read " + path.string()};
    }
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

std::string escaped(std::string_view text)
{
    constexpr unsigned char first_printable = ' ';
    constexpr unsigned char last_printable = '~';
    if (text.empty()) {
        return "    (nothing)\n";
    }
    std::string out{"    \""};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            if (c < first_printable || c > last_printable) {
                constexpr std::string_view digits{"0123456789abcdef"};
                out += "\\x";
                out += digits[c / digits.size()];
                out += digits[c % digits.size()];
            } else {
                out += static_cast<char>(c);
            }
        }
        if (c == '\n' && i + 1 < text.size()) {
            out += "\"\n    \"";
        }
    }
    return out + "\"\n";
}

bool same(std::string_view what, const fs::path &expected_file, std::string_view actual)
{
    const std::string expected = read_file(expected_file);
    if (expected == actual) {
        return true;
    }
    std::cout << what << " differs from " << expected_file.string() << "\nexpected:\n"
              << escaped(expected) << "actual:\n"
              << escaped(actual);
    return false;
}

namespace {

std::string name_of(std::string_view assignment)
{
    std::string name{assignment.substr(0, assignment.find('=', 1))};
    if (names_ignore_case()) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    return name;
}

} // namespace

std::vector<std::string> environment(const Setup &setup)
{
    // By name: a later entry replaces an earlier one.
    std::map<std::string, std::string> variables;
    const auto add = [&variables](const std::string &assignment) {
        variables[name_of(assignment)] = assignment;
    };
    if (!setup.empty_env) {
        for (const std::string &assignment : fixed_variables(setup.folders)) {
            add(assignment);
        }
    }
    const std::vector<std::string> &kept = kept_variables();
    for (const std::string &assignment : driver_environment()) {
        if (std::find(kept.begin(), kept.end(), name_of(assignment)) != kept.end()) {
            add(assignment);
        }
    }
    for (const std::string &assignment : setup.env) {
        add(assignment);
    }
    std::vector<std::string> entries;
    entries.reserve(variables.size());
    for (const auto &[name, assignment] : variables) {
        entries.push_back(assignment);
    }
    return entries;
}

void save_stdout(const Setup &setup, const std::string &written)
{
    if (setup.out == Stdout::pipe || setup.out == Stdout::terminal) {
        std::ofstream{setup.stdout_file, std::ios::binary} << written;
    }
}

namespace {

struct Usage {
    std::string what;
};

// The mode that `name` selects for `option`, from its table.
template <typename Mode, std::size_t size>
Mode mode_named(const std::string &option, const std::string &name,
                const std::array<std::pair<std::string_view, Mode>, size> &modes)
{
    for (const auto &[text, mode] : modes) {
        if (text == name) {
            return mode;
        }
    }
    throw Usage{"unknown " + option + " " + name};
}

constexpr std::array<std::pair<std::string_view, Stdin>, 6> stdin_modes{{
    {"empty", Stdin::empty},
    {"closed", Stdin::closed},
    {"endless", Stdin::endless},
    {"silent", Stdin::silent},
    {"file", Stdin::file},
    {"terminal", Stdin::terminal},
}};
constexpr std::array<std::pair<std::string_view, Stdout>, 9> stdout_modes{{
    {"file", Stdout::file},
    {"pipe", Stdout::pipe},
    {"terminal", Stdout::terminal},
    {"gone", Stdout::gone},
    {"closed", Stdout::closed},
    {"readonly", Stdout::readonly},
    {"full", Stdout::full},
    {"limited", Stdout::limited},
    {"lines", Stdout::lines},
}};
constexpr std::array<std::pair<std::string_view, Stderr>, 3> stderr_modes{{
    {"pipe", Stderr::pipe},
    {"closed", Stderr::closed},
    {"full", Stderr::full},
}};
constexpr std::array<std::pair<std::string_view, bool>, 2> sigpipe_modes{{
    {"default", false},
    {"ignore", true},
}};

// The value of --env.
const std::string &assignment(const std::string &text)
{
    if (text.find('=', 1) == std::string::npos) {
        throw Usage{"--env takes NAME=VALUE, not " + text};
    }
    return text;
}

// The value of --fail-write.
int write_number(const std::string &text)
{
    const int number = std::stoi(text);
    if (number < 1) {
        throw Usage{"--fail-write counts from 1"};
    }
    return number;
}

Options parse(const std::vector<std::string> &args)
{
    Options options;
    Setup &setup = options.setup;
    auto arg = args.begin();
    const auto value = [&args, &arg]() -> const std::string & {
        if (std::next(arg) == args.end()) {
            throw Usage{*arg + " needs a value"};
        }
        return *++arg;
    };
    for (; arg != args.end() && *arg != "--"; ++arg) {
        const std::string &option = *arg;
        if (option == "--skip") {
            throw Skip{value()};
        }
        if (option == "--expect") {
            options.expect = value();
        } else if (option == "--work") {
            setup.work = value();
        } else if (option == "--stdin") {
            setup.in = mode_named(option, value(), stdin_modes);
        } else if (option == "--stdout") {
            setup.out = mode_named(option, value(), stdout_modes);
        } else if (option == "--stderr") {
            setup.err = mode_named(option, value(), stderr_modes);
        } else if (option == "--sigpipe") {
            setup.ignore_sigpipe = mode_named(option, value(), sigpipe_modes);
        } else if (option == "--env") {
            setup.env.push_back(assignment(value()));
        } else if (option == "--empty-env") {
            setup.empty_env = true;
        } else if (option == "--locale") {
            options.locale = value();
        } else if (option == "--strace") {
            options.strace_expect = value();
        } else if (option == "--opens-as") {
            options.opens_as = value();
        } else if (option == "--fail-write") {
            options.fail_write = write_number(value());
        } else if (option == "--time-limit") {
            setup.time_limit = std::chrono::seconds{std::stoi(value())};
        } else {
            throw Usage{"unknown option " + option};
        }
    }
    if (arg != args.end()) {
        setup.command.assign(std::next(arg), args.end());
    }
    if (options.expect.empty() || setup.work.empty() || setup.command.empty()) {
        throw Usage{"needs --expect, --work and a program after --"};
    }
    return options;
}

// Another record, of the same shape as the program's own, and settings that
// a program might take for its own: a program that read any of them would
// print another report.
constexpr std::string_view other_record{"BBB 456 TTTTT 2.718281828\n"};
constexpr std::string_view settings{"record = BBB 456 TTTTT 2.718281828\nprecision = 10\n"};

void write_file(const fs::path &path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream file{path, std::ios::binary};
    file << text;
    if (!file.flush()) {
        throw Broken{"cannot write " + path.string()};
    }
}

// Makes the case's folders, with the files a program might read lying where
// it might look for them: a record in its working folder and in its home
// folder (which standard input and an argument can name too), and settings
// files beside them and in the usual places for settings.
Folders make_folders(const fs::path &work)
{
    const fs::path absolute = fs::absolute(work);
    Folders folders{absolute / "run", absolute / "home", absolute / "tmp", absolute / "appdata",
                    absolute / "localappdata"};
    for (const fs::path &folder : folders.all()) {
        fs::create_directories(folder);
    }
    for (const fs::path &folder : {folders.run, folders.home}) {
        write_file(folder / "record.txt", other_record);
        write_file(folder / "parse_record.conf", settings);
        write_file(folder / "parse_record.ini", settings);
    }
    write_file(folders.home / ".parse_recordrc", settings);
    write_file(folders.home / ".config" / "parse_record" / "parse_record.conf", settings);
    write_file(folders.appdata / "parse_record" / "parse_record.ini", settings);
    write_file(folders.localappdata / "parse_record" / "parse_record.ini", settings);
    return folders;
}

// What lies in the case's folders: every path, with its kind, time and
// contents.
using Snapshot = std::map<std::string, std::string>;

void add_to(Snapshot &entries, const fs::path &folder)
{
    entries[folder.string()] = "folder";
    auto entry = fs::recursive_directory_iterator{folder};
    for (; entry != fs::recursive_directory_iterator{}; ++entry) {
        if (entry->is_directory() && is_platforms_own(entry->path())) {
            entry.disable_recursion_pending();
            continue;
        }
        std::string &state = entries[entry->path().string()];
        if (entry->is_regular_file()) {
            // In nanoseconds, which every library counts in 64 bits.
            const auto time = std::chrono::duration_cast<std::chrono::nanoseconds>(
                entry->last_write_time().time_since_epoch());
            state = "file " + std::to_string(time.count()) + " " + read_file(entry->path());
        } else {
            state = entry->is_directory() ? "folder" : "other";
        }
    }
}

Snapshot snapshot(const Folders &folders)
{
    Snapshot entries;
    for (const fs::path &folder : folders.all()) {
        add_to(entries, folder);
    }
    for (const fs::path &folder : shared_folders()) {
        add_to(entries, folder);
    }
    return entries;
}

// Prints what the program changed in its folders since `before`; returns
// whether it changed nothing.
bool unchanged(const Snapshot &before, const Folders &folders)
{
    const Snapshot after = snapshot(folders);
    std::string changes;
    for (const auto &[path, state] : after) {
        const auto old = before.find(path);
        if (old == before.end()) {
            changes += "  made " + path + "\n";
        } else if (old->second != state) {
            changes += "  changed " + path + "\n";
        }
    }
    for (const auto &[path, state] : before) {
        if (after.count(path) == 0) {
            changes += "  removed " + path + "\n";
        }
    }
    if (changes.empty()) {
        return true;
    }
    std::cout << "the program wrote into its folders, which must stay as they were:\n" << changes;
    return false;
}

// Runs the case; returns whether the program did what was expected.
bool check(Options &options)
{
    Setup &setup = options.setup;
    const fs::path &expect = options.expect;
    const auto outcome_file = [&expect](std::string_view part) {
        return fs::path{expect.string() + "-" + std::string{part} + ".txt"};
    };

    fs::remove_all(setup.work);
    fs::create_directories(setup.work);
    setup.folders = make_folders(setup.work);
    setup.stdin_file = setup.folders.run / "record.txt";
    setup.stdout_file = setup.work / "stdout";
    if (setup.out == Stdout::limited) {
        setup.stdout_limit = fs::file_size(outcome_file("stdout"));
    }

    const fs::path trace = setup.work / "trace";
    use_tools(options, trace);

    const Snapshot before = snapshot(setup.folders);
    const Outcome outcome = run(setup);
    if (outcome.timed_out) {
        std::cout << "the program did not end within " << setup.time_limit.count()
                  << " s and was stopped with all it started (does it wait for standard "
                     "input?)\n";
        return false;
    }

    bool passed = outcome.failure.empty();
    std::cout << outcome.failure;
    if (!outcome.left_running.empty()) {
        std::cout << "the program left processes running after it ended, which the driver then "
                     "ended:"
                  << outcome.left_running << "\n";
        passed = false;
    }
    const bool captured = setup.out == Stdout::file || setup.out == Stdout::pipe ||
                          setup.out == Stdout::terminal || setup.out == Stdout::limited ||
                          setup.out == Stdout::lines;
    if (captured) {
        passed &= same("standard output", outcome_file("stdout"), read_file(setup.stdout_file));
    }
    if (setup.err == Stderr::pipe) {
        passed &= same("standard error", outcome_file("stderr"), outcome.err);
    }
    passed &= trace_matches(options, trace);
    std::string expected_result = read_file(outcome_file("result"));
    while (!expected_result.empty() &&
           (expected_result.back() == '\n' || expected_result.back() == '\r')) {
        expected_result.pop_back();
    }
    if (outcome.result != expected_result) {
        std::cout << "the program ended with \"" << outcome.result << "\", expected \""
                  << expected_result << "\"\n";
        passed = false;
    }
    passed &= unchanged(before, setup.folders);
    return passed;
}

// Runs the case that `args` give, and prints how it went: its last line is
// "passed", "FAILED" or "skipped: <reason>".
int drive(const std::vector<std::string> &args)
{
    try {
        prepare_driver();
        Options options = parse(args);
        const bool passed = check(options);
        std::cout << (passed ? "passed" : "FAILED") << std::endl;
        return passed ? exit_passed : exit_failed;
    } catch (const Failed &failed) {
        std::cout << failed.reason << "\nFAILED" << std::endl;
        return exit_failed;
    } catch (const Skip &skip) {
        std::cout << "skipped: " << skip.reason << std::endl;
        return exit_skipped;
    } catch (const Usage &usage) {
        std::cerr << "run_case: " << usage.what << std::endl;
        return exit_usage;
    } catch (const Broken &broken) {
        std::cout << "run_case: " << broken.what << std::endl;
    } catch (const std::exception &error) {
        std::cout << "run_case: " << error.what() << std::endl;
    }
    return exit_failed;
}

} // namespace

} // namespace run_case

int main(int argc, char *argv[])
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): argv is C's
    return run_case::drive({argv + 1, argv + argc});
}
