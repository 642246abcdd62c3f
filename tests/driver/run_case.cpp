// run_case: runs one test case: makes its folders, runs the program as the
// case says (run_program.cpp), and checks what it did against an expected
// outcome: its standard output and standard error
// byte for byte, how it ended, and that it left its folders and the
// system's lasting objects as they were (system.hpp) and no process behind.
// A case that fails one write alone, or traces the paths the program opens,
// first runs it (or the runtime probe) once under strace to learn its calls.
//
// usage: run_case --expect PREFIX --work DIR [option...] -- PROGRAM [ARG...]
//        run_case --skip REASON
//
//   --expect PREFIX    the outcome: PREFIX-stdout.txt and PREFIX-stderr.txt
//                      (each checked wherever the stream is compared) and
//                      PREFIX-result.txt ("exit N", or "killed by SIGNAME")
//   --work DIR         scratch folder for this case, emptied first; the
//                      program runs in DIR/run, with DIR/home as its home
//                      and DIR/tmp as its temporary folder
//   --stdin MODE       the modes of Stdin in modes.hpp (default empty)
//   --stdout MODE      the modes of Stdout (default file); limited takes
//                      exactly the bytes of PREFIX-stdout.txt
//   --stderr MODE      the modes of Stderr (default pipe); what the terminal
//                      shows, where a stream is on it, must be PREFIX-stdout.txt
//                      then PREFIX-stderr.txt, of the streams on it
//   --background       the program starts as a background job of its
//                      terminal (Linux)
//   --own-terminal-state  the terminal or console starts in a state of the
//                      caller's own: echo off, and other settings
//   --ignore-sigpipe   the program starts with SIGPIPE ignored (Linux)
//   --shared-group     the program joins a process group that another
//                      process leads, which must outlive it (Linux)
//   --env NAME=VALUE   a variable for the program, on top of the fixed ones
//   --empty-env        an empty environment, but for the variables that the
//                      sanitizers and Wine need
//   --locale NAME      build locale NAME (as de_DE.UTF-8) with localedef, for
//                      the case's --env to name by LANG or LC_* (Linux)
//   --strace FILE      trace the program: its reads of standard input and
//                      writes to standard output, one line a call, must be
//                      FILE (Linux)
//   --opens-as PROGRAM trace the paths the program opens, looks up or runs,
//                      and its network calls: each path and each call's
//                      name must be one that PROGRAM, which uses the same
//                      runtimes and nothing else, names too (Linux)
//   --fail-write N     the program's Nth write to standard output fails,
//                      once, with EIO, and the others succeed (Linux, with
//                      strace)
//   --read-only-folder the program runs in a folder it cannot write to
//   --names-unlike PROGRAM  every string that looks like a variable's name
//                      and lies in the program's binary but not in
//                      PROGRAM's, which uses the same runtimes and nothing
//                      else, is set to 1 for the program
//   --started-as HOW   itself (default) | symlink | copy: the program is
//                      started through a symbolic link or as a copy, named
//                      other_name, in DIR/bin, beside settings files it
//                      must leave alone | argv0: with argv[0] other_name
//   --terminal-size COLUMNSxROWS  the size the terminal reports, as 20x24,
//                      or 0x0 for none (Linux)
//   --few-descriptors  the program may open no descriptor beyond those it
//                      is given (RLIMIT_NOFILE, Linux)
//   --new-console      the program starts alone on a console of its own, as
//                      Explorer starts it, its streams still the driver's
//                      (Windows)
//   --copies N         N copies of the program are started together, in the
//                      same folders, each on streams of its own, and each
//                      must give the outcome
//   --skip REASON      skip the case
//
// Exit status: 0 passed, 1 failed, 77 skipped, 2 bad usage (an unknown
// option or mode, a missing or malformed value, named on standard error).

#include "case.hpp"
#include "case_options.hpp"
#include "driver.hpp"
#include "facts.hpp"
#include "parsers.hpp"
#include "run_program.hpp"
#include "system.hpp"
#include "thread.hpp"
#include "tools.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace run_case {

namespace {

// Another record, of the same shape as the program's own, and settings that
// a program might take for its own: a program that read any of them would
// print another report.
constexpr std::string_view other_record{"BBB 456 TTTTT 2.718281828\n"};
constexpr std::string_view settings{"record = BBB 456 TTTTT 2.718281828\nprecision = 10\n"};

// Removes what an earlier run left in the work folder, which a run stopped
// on the way may have left closed to writes (a read-only folder on Linux, a
// file's read-only attribute under Wine): each path is opened to its owner's
// writes first.
void emptied(const fs::path &work)
{
    std::error_code error;
    if (!fs::is_directory(work, error) || fs::is_symlink(work, error)) {
        fs::remove_all(work);
        return;
    }
    // What cannot be opened is left to remove_all, which names it.
    std::error_code ignored;
    fs::permissions(work, fs::perms::owner_all, fs::perm_options::add, ignored);
    auto entry = fs::recursive_directory_iterator{work, error};
    for (; !error && entry != fs::recursive_directory_iterator{}; entry.increment(error)) {
        if (!entry->is_symlink(ignored)) {
            fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(work);
}

// Makes the case's folders, with the files a program might read lying where
// it might look for them: a record in its working folder and in its home
// folder (which standard input and an argument can name too), and settings
// files beside them and in the usual places for settings.
Folders make_folders(const fs::path &work)
{
    const fs::path absolute = fs::absolute(work);
    Folders folders{absolute / "run",     absolute / "home",         absolute / "tmp",
                    absolute / "appdata", absolute / "localappdata", {}};
    for (const fs::path &folder : folders.all()) {
        fs::create_directories(folder);
    }
    // Open to the group, as a umask of 002 leaves it, whatever the caller's
    // umask: a folder given back with less than its whole mode shows.
    fs::permissions(folders.run,
                    fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                        fs::perms::others_exec,
                    fs::perm_options::replace);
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

// The strings in a binary that could name a variable (see parsers.hpp).
std::set<std::string> names_in(const fs::path &binary)
{
    const std::string bytes = read_file(binary);
    if (bytes.empty()) {
        throw Broken{binary.u8string() +
                     " is empty (a file that an interrupted build left? build it again)"};
    }
    return variable_names(bytes);
}

// Sets each name that the program's binary holds and the other program's
// does not, so that a program that reads a variable of its own shows it.
void set_names_unlike(Options &options)
{
    Setup &setup = options.setup;
    const std::set<std::string> runtime = names_in(options.names_unlike);
    std::string set;
    for (const std::string &name : names_in(fs::u8path(setup.command.front()))) {
        if (runtime.count(name) == 0) {
            setup.env.push_back(name + "=1");
            set += " " + name;
        }
    }
    std::cout << "set to 1, as named in the program's binary alone:"
              << (set.empty() ? " none" : set) << "\n";
}

// Starts the program by another name, as the case says.
void name_otherwise(Options &options)
{
    constexpr std::string_view other_name{"other_name"};
    Setup &setup = options.setup;
    const fs::path program = fs::absolute(fs::u8path(setup.command.front()));
    const fs::path other =
        setup.work / "bin" / (std::string{other_name} + program.extension().u8string());
    switch (options.started_as) {
    case StartedAs::itself:
        return;
    case StartedAs::symlink: {
        fs::create_directories(other.parent_path());
        std::error_code error;
        fs::create_symlink(program, other, error);
        if (error) {
            throw Skip{"cannot make a symbolic link here: " + error.message()};
        }
        break;
    }
    case StartedAs::copy:
        fs::create_directories(other.parent_path());
        fs::copy_file(program, other);
        break;
    case StartedAs::argv0:
        setup.argv0 = other_name;
        return;
    }
    setup.command.front() = other.u8string();
    // Settings a program might look for beside itself, by its own name or
    // the one it was built as, and another record.
    setup.folders.beside = other.parent_path();
    for (const std::string_view name : {std::string_view{"parse_record"}, other_name}) {
        for (const std::string_view extension : {".ini", ".conf"}) {
            write_file(setup.folders.beside / (std::string{name} + std::string{extension}),
                       settings);
        }
    }
    write_file(setup.folders.beside / "record.txt", other_record);
}

// What the program wrote to a stream, against the outcome's file: it must
// have left what its caller had there before it as it was.
std::string written_mismatch(std::string_view what, const Captured &captured,
                             const fs::path &expected)
{
    if (!captured.compared) {
        return {};
    }
    if (captured.text.compare(0, captured.before.size(), captured.before) != 0) {
        return "the program wrote over what its caller had written before it on " +
               std::string{what} + ":\n" + escaped(captured.text);
    }
    return mismatch(what, expected, std::string_view{captured.text}.substr(captured.before.size()));
}

// The outcome's file of `part`: "stdout", "stderr" or "result".
fs::path outcome_file(const fs::path &expect, std::string_view part)
{
    return fs::u8path(expect.u8string() + "-" + std::string{part} + ".txt");
}

// What the terminal shows, where a stream is on it, against the outcome's
// files of the streams there: the report, then the error line.
std::string screen_compared(const Outcome &outcome, const fs::path &expect)
{
    if (!outcome.screen) {
        return {};
    }
    std::string shown;
    std::string from;
    for (const std::string_view part : outcome.on_screen) {
        const fs::path file = outcome_file(expect, part);
        shown += outcome_text(file);
        from += (from.empty() ? "" : " then ") + file.u8string();
    }
    if (shown == *outcome.screen) {
        return {};
    }
    return "what the terminal shows differs from " + from + "\nexpected:\n" + escaped(shown) +
           "actual:\n" + escaped(*outcome.screen);
}

// What of one run did not match the outcome.
std::string outcome_failures(const Options &options, const Outcome &outcome, const fs::path &trace)
{
    const fs::path &expect = options.expect;
    if (outcome.timed_out) {
        return "the program did not end within " + std::to_string(time_limit.count()) +
               " s and was stopped with all it started (does it wait for standard input?)\n";
    }
    std::string failures = outcome.failure;
    if (!outcome.left_running.empty()) {
        failures += "the program left processes running after it ended, which the driver then "
                    "ended:" +
                    outcome.left_running + "\n";
    }
    failures += written_mismatch("standard output", outcome.out, outcome_file(expect, "stdout"));
    failures += written_mismatch("standard error", outcome.err, outcome_file(expect, "stderr"));
    failures += screen_compared(outcome, expect);
    failures += trace_mismatch(options, trace);
    std::string expected_result = read_file(outcome_file(expect, "result"));
    while (!expected_result.empty() &&
           (expected_result.back() == '\n' || expected_result.back() == '\r')) {
        expected_result.pop_back();
    }
    if (outcome.result != expected_result) {
        failures += "the program ended with \"" + outcome.result + "\", expected \"" +
                    expected_result + "\"\n";
    }
    return failures;
}

// Starts the copies of the program together, each in a thread of its own
// with its own output file, and returns what of each did not match.
std::string copies_failures(const Options &options, const fs::path &trace)
{
    const auto gate = std::make_shared<StartGate>();
    gate->copies = options.copies;
    std::vector<Outcome> outcomes(static_cast<std::size_t>(options.copies));
    std::vector<std::unique_ptr<JoiningThread>> threads;
    for (std::size_t copy = 0; copy < outcomes.size(); ++copy) {
        Setup setup = options.setup;
        setup.gate = gate;
        setup.output_file = setup.work / ("stdout-" + std::to_string(copy + 1));
        setup.inherited_file = setup.work / ("inherited-" + std::to_string(copy + 1) + ".txt");
        threads.push_back(std::make_unique<JoiningThread>(
            [setup, &outcome = outcomes[copy]] { outcome = run(setup); }));
    }
    for (const std::unique_ptr<JoiningThread> &thread : threads) {
        thread->join();
    }
    std::string failures;
    for (std::size_t copy = 0; copy < outcomes.size(); ++copy) {
        const std::string failed = outcome_failures(options, outcomes[copy], trace);
        if (!failed.empty()) {
            failures += "copy " + std::to_string(copy + 1) + " of " +
                        std::to_string(options.copies) + ":\n" + failed;
        }
    }
    return failures;
}

// Runs the case's program and compares what it did with the outcome;
// prints what did not match, and returns whether all did.
bool run_and_compare(Options &options)
{
    Setup &setup = options.setup;
    const fs::path stdout_file = outcome_file(options.expect, "stdout");

    const Handle held = hold_work_folder(setup.work);
    emptied(setup.work);
    fs::create_directories(setup.work);
    setup.folders = make_folders(setup.work);
    setup.stdin_file = setup.folders.run / "record.txt";
    setup.inherited_file = setup.work / "inherited.txt";
    setup.output_file = setup.work / "stdout";
    if (fs::exists(stdout_file)) {
        setup.stdout_limit = outcome_text(stdout_file).size();
    }

    if (!options.names_unlike.empty()) {
        set_names_unlike(options);
    }
    // The folder the program lies in as built: what it wrote beside itself,
    // as a log, would be seen by the next run alone. A copy's or a link's
    // folder is one of the case's own (folders.beside).
    const fs::path built_in = fs::absolute(fs::u8path(setup.command.front())).parent_path();
    name_otherwise(options);
    const auto watched = [&setup, &built_in] {
        Facts facts = watched_system(setup.folders);
        facts.merge(entry_facts(built_in));
        return facts;
    };
    // Taken before anything runs: what a first run under strace, to learn
    // the program's calls, leaves is the program's too.
    const Facts before = watched();
    const fs::path trace = setup.work / "trace";
    wrap_in_tools(options, trace);

    std::optional<ReadOnlyFolder> read_only;
    if (options.read_only_folder) {
        read_only.emplace(setup.folders.run);
    }
    std::string failures;
    if (options.copies > 1) {
        failures = copies_failures(options, trace);
    } else {
        failures = outcome_failures(options, run(setup), trace);
    }
    // Before the facts are taken again: the folder's mode is one of them.
    read_only.reset();
    // A change that the driver cannot tell from another process's fails
    // the case only with another failure; alone, the case skips, saying
    // why, rather than blame the program for it.
    const Facts after = watched();
    Allowed others;
    for (const Facts *side : {&before, &after}) {
        for (const auto &[fact, value] : *side) {
            if (std::string why = unattributed(fact); !why.empty()) {
                others[fact] = Rule{May::be_anothers, std::move(why)};
            }
        }
    }
    const Judged verdict = judged(before, after, others);
    failures += verdict.failures;
    if (!verdict.unsure.empty()) {
        std::cout << "maybe not the program's: " << verdict.why_unsure << "\n" << verdict.unsure;
        if (failures.empty()) {
            throw Skip{"what changed among the lasting objects may be another process's: " +
                       verdict.why_unsure};
        }
    }
    std::cout << failures;
    return failures.empty();
}

// Runs the case that the driver's arguments give, and prints how it went:
// its last line is "passed", "FAILED" or "skipped: <reason>", or, where the
// driver itself could not do its job (a program or file missing),
// "run_case: <what>".
int drive(int argc, char **argv)
{
    try {
        const std::vector<std::string> args = driver_arguments(argc, argv);
        prepare_driver(args);
        Options options = read_case(args);
        const bool passed = run_and_compare(options);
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

int main(int argc, char *argv[]) { return run_case::drive(argc, argv); }
