// run_case's Linux tools: strace, to see and to fail the program's calls,
// and localedef, to build a locale for it.

#include "tools.hpp"

#include "run_program.hpp"

#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace run_case {

namespace {

// Runs a tool quietly; returns what it wrote to standard output where it
// could be started and exited 0.
std::optional<std::string> tool_output(std::vector<std::string> command, const fs::path &work,
                                       std::vector<std::string> env = {})
{
    Setup setup;
    setup.command = std::move(command);
    setup.folders = Folders{work, work, work, work, work, {}};
    setup.env = std::move(env);
    setup.output_file = work / "tool-stdout";
    try {
        const Outcome outcome = run(setup);
        if (outcome.result == "exit 0") {
            return outcome.out.text;
        }
    } catch (const Broken &) {
        // A tool that cannot be run tells nothing either.
        return std::nullopt;
    }
    return std::nullopt;
}

bool tool_succeeds(std::vector<std::string> command, const fs::path &work,
                   std::vector<std::string> env = {})
{
    return tool_output(std::move(command), work, std::move(env)).has_value();
}

// Builds a locale in the work folder; returns the variable that makes it
// one to be had (LOCPATH): the case names it by LANG or LC_* itself.
std::vector<std::string> built_locale(const std::string &name, const fs::path &work)
{
    const fs::path folder = work / "locale";
    fs::create_directories(folder);
    const std::size_t dot = name.find('.');
    // localedef exits non-zero for mere warnings: what counts is that the
    // locale is really in force afterwards, or the case proves nothing.
    tool_succeeds({"localedef", "-c", "-i", name.substr(0, dot), "-f", name.substr(dot + 1),
                   (folder / name).string()},
                  work);
    std::vector<std::string> env{"LOCPATH=" + folder.string()};
    if (tool_output({"locale", "decimal_point"}, work, {env.front(), "LC_ALL=" + name}) != ",\n") {
        throw Skip{"cannot build locale " + name +
                   " with a decimal comma (localedef: package libc-bin; definitions: package "
                   "locales)"};
    }
    return env;
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Which of the program's write calls is its nth write to standard output,
// counting from 1: strace counts every write, and a sanitizer's runtime makes
// some of its own. Learnt from a run of the program traced alone, with the
// case's setup, whose writes come in the same order every run.
int write_call(const Setup &setup, int nth, const fs::path &trace)
{
    Setup dry = setup;
    const std::vector<std::string> tracer{"strace", "-qq",          "-e", "trace=write",
                                          "-o",     trace.string(), "--"};
    dry.command.insert(dry.command.begin(), tracer.begin(), tracer.end());
    run(dry);
    std::istringstream lines{read_file(trace)};
    int calls = 0;
    int to_stdout = 0;
    for (std::string line; std::getline(lines, line);) {
        if (starts_with(line, "write(")) {
            ++calls;
            if (starts_with(line, "write(1,") && ++to_stdout == nth) {
                return calls;
            }
        }
    }
    throw Failed{"the program made " + std::to_string(to_stdout) +
                 " writes to standard output, so its write number " + std::to_string(nth) +
                 " cannot be made to fail"};
}

// Where the trace of the program that uses the runtimes alone goes.
fs::path baseline_trace(const fs::path &trace) { return trace.string() + "-runtimes"; }

// The paths that the traced calls name (the first string of each call), but
// for the start of the traced program itself and calls on a descriptor.
std::set<std::string> paths_named(const fs::path &trace)
{
    std::set<std::string> paths;
    std::istringstream lines{read_file(trace)};
    bool started = false;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t call = line.find('(');
        const std::size_t first = line.find('"');
        const std::size_t last = line.find('"', first + 1);
        if (call == std::string::npos || first == std::string::npos || first < call ||
            last == std::string::npos) {
            continue;
        }
        const std::string path = line.substr(first + 1, last - first - 1);
        if (line.find("execve(") != std::string::npos && !started) {
            started = true;
            continue;
        }
        if (!path.empty()) {
            paths.insert(path);
        }
    }
    return paths;
}

// The names of the calls in a trace (strace's %file and %network classes),
// as "socket": a network call names no path, so it is told by its name.
std::set<std::string> calls_made(const fs::path &trace)
{
    std::set<std::string> calls;
    std::istringstream lines{read_file(trace)};
    for (std::string line; std::getline(lines, line);) {
        // -f puts the process's number first; "<... resumed>" ends a call
        // begun on an earlier line.
        line.erase(0, line.find_first_not_of("0123456789 "));
        const std::size_t call = line.find('(');
        const bool call_line =
            line.rfind("<...", 0) != 0 && line.rfind("---", 0) != 0 && line.rfind("+++", 0) != 0;
        if (call_line && call != std::string::npos && call > 0) {
            calls.insert(line.substr(0, call));
        }
    }
    return calls;
}

// What the program opened, looked up or ran that the program that uses its
// runtimes alone did not, and the calls of the traced kinds (a network call
// among them) that it made and that one did not.
std::string opened_beyond_runtimes(const Options &options, const fs::path &trace)
{
    const auto own_of = [](const std::set<std::string> &program,
                           const std::set<std::string> &runtime) {
        std::string own;
        for (const std::string &item : program) {
            if (runtime.count(item) == 0) {
                own += "  " + item + "\n";
            }
        }
        return own;
    };
    const std::string paths = own_of(paths_named(trace), paths_named(baseline_trace(trace)));
    const std::string calls = own_of(calls_made(trace), calls_made(baseline_trace(trace)));
    std::string failure;
    if (!paths.empty()) {
        failure += "the program opened, looked up or ran paths that its runtimes alone (" +
                   options.opens_as.string() + ") do not:\n" + paths;
    }
    if (!calls.empty()) {
        failure += "the program made calls (to the network, or on files) that its runtimes "
                   "alone (" +
                   options.opens_as.string() + ") do not:\n" + calls;
    }
    return failure;
}

} // namespace

void wrap_in_tools(Options &options, const fs::path &trace)
{
    Setup &setup = options.setup;
    if (!options.locale.empty()) {
        const std::vector<std::string> locale = built_locale(options.locale, setup.work);
        setup.env.insert(setup.env.end(), locale.begin(), locale.end());
    }
    if (options.strace_expect.empty() && options.fail_write == 0 && options.opens_as.empty()) {
        return;
    }
    if (!tool_succeeds({"strace", "-o", "/dev/null", "true"}, setup.work)) {
        throw Skip{"strace is missing (package strace) or cannot trace here (ptrace)"};
    }
    // LeakSanitizer does not run under ptrace.
    const char *const asan = std::getenv("ASAN_OPTIONS");
    setup.env.push_back("ASAN_OPTIONS=" + std::string{asan == nullptr ? "" : asan} +
                        ":detect_leaks=0");
    std::vector<std::string> tracer{"strace", "-qq", "-a", "0", "-s", "256"};
    if (!options.opens_as.empty()) {
        // Every call that names a path, and every network call, in the
        // program and whatever it starts; first for the program that uses
        // the runtimes alone, run as the case runs the program.
        tracer.insert(tracer.end(), {"-f", "-e", "trace=%file,%network"});
        Setup alone = setup;
        alone.command = tracer;
        alone.command.insert(alone.command.end(), {"-o", baseline_trace(trace).string(), "--",
                                                   options.opens_as.string()});
        run(alone);
    } else {
        tracer.insert(tracer.end(), {"-e", "trace=read,readv,write,writev"});
    }
    if (options.fail_write > 0) {
        tracer.emplace_back("-e");
        tracer.push_back("inject=write:error=EIO:when=" +
                         std::to_string(write_call(setup, options.fail_write, trace)));
    }
    tracer.insert(tracer.end(), {"-o", trace.string(), "--"});
    setup.command.insert(setup.command.begin(), tracer.begin(), tracer.end());
}

std::string trace_mismatch(const Options &options, const fs::path &trace)
{
    std::string failure;
    if (!options.strace_expect.empty()) {
        std::istringstream lines{read_file(trace)};
        std::string calls;
        for (std::string line; std::getline(lines, line);) {
            for (const std::string_view call : {"read(0,", "readv(0,", "write(1,", "writev(1,"}) {
                if (starts_with(line, call)) {
                    calls += line + "\n";
                }
            }
        }
        failure += mismatch("reads of standard input and writes to standard output",
                            options.strace_expect, calls);
    }
    if (options.fail_write > 0) {
        // The failure must have hit the write it was meant for.
        std::istringstream lines{read_file(trace)};
        std::string injected;
        for (std::string line; injected.empty() && std::getline(lines, line);) {
            if (line.find("(INJECTED)") != std::string::npos) {
                injected = line;
            }
        }
        if (!starts_with(injected, "write(1,")) {
            failure += "the failure meant for write number " + std::to_string(options.fail_write) +
                       " to standard output hit another call: " + injected +
                       "\n(the program's writes differ from run to run)\n";
        }
    }
    if (!options.opens_as.empty()) {
        failure += opened_beyond_runtimes(options, trace);
    }
    return failure;
}

} // namespace run_case
