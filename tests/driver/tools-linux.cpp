// run_case's Linux tools: strace, to see and to fail the program's calls,
// and localedef, to build a locale for it.

#include "tools.hpp"

#include "parsers.hpp"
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
    int to_stdout = 0;
    const int call = nth_stdout_write(read_file(trace), nth, to_stdout);
    if (call > 0) {
        return call;
    }
    throw Failed{"the program made " + std::to_string(to_stdout) +
                 " writes to standard output, so its write number " + std::to_string(nth) +
                 " cannot be made to fail"};
}

// Where the trace of the program that uses the runtimes alone goes.
fs::path baseline_trace(const fs::path &trace) { return trace.string() + "-runtimes"; }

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
    const std::string paths =
        own_of(traced_paths(read_file(trace)), traced_paths(read_file(baseline_trace(trace))));
    const std::string calls =
        own_of(traced_calls(read_file(trace)), traced_calls(read_file(baseline_trace(trace))));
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
        const std::string calls = traced_stdio(read_file(trace));
        failure += mismatch("reads of standard input and writes to standard output",
                            options.strace_expect, calls);
    }
    if (options.fail_write > 0) {
        // The failure must have hit the write it was meant for.
        const std::string injected = traced_injected(read_file(trace));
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
