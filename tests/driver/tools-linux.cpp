// run_case's Linux tools: strace, to see and to fail the program's calls,
// and localedef, to build a locale for it.

#include "tools.hpp"

#include "devices.hpp"
#include "parsers.hpp"
#include "process.hpp"
#include "run_program.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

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

// The tools run apart from the program: on the fixed PATH, in the C locale
// with LANGUAGE unset, so that what the driver reads of them is in one
// language, and each within a time limit of its own, long enough for a
// loaded machine.
constexpr std::string_view tool_path{"/usr/bin:/bin"};
// localedef takes a second or so idle, and was seen to take past ten on a
// loaded machine.
constexpr std::chrono::seconds localedef_limit{60};
constexpr std::chrono::seconds quick_tool_limit{20};

// What a tool did: how it ended (as Process::result says, or that it did not
// end in time) and what it wrote.
struct ToolRun {
    std::string command;
    std::string result;
    std::string out;
    std::string err;

    [[nodiscard]] bool succeeded() const { return result == "exit 0"; }
    // How it went, for a message: its command, how it ended and its
    // standard error.
    [[nodiscard]] std::string told() const
    {
        return command + " " + result + (err.empty() ? "" : ", saying:\n" + err);
    }
};

// Whether `tool` lies on the tools' PATH, for a skip that names its package.
bool installed(std::string_view tool)
{
    std::istringstream folders{std::string{tool_path}};
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (access((fs::path{folder} / tool).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// Runs a tool in `work`, its standard input the null device and its
// standard output and error files there; `env` on top of its fixed
// variables (a later LC_ALL replaces the C locale's).
ToolRun run_tool(const std::vector<std::string> &command, const fs::path &work,
                 std::chrono::seconds limit, const std::vector<std::string> &env = {})
{
    std::vector<std::string> variables{"PATH=" + std::string{tool_path}, "LC_ALL=C"};
    for (const std::string &assignment : env) {
        const std::string name = assignment.substr(0, assignment.find('=') + 1);
        variables.erase(std::remove_if(variables.begin(), variables.end(),
                                       [&name](const std::string &kept) {
                                           return kept.compare(0, name.size(), name) == 0;
                                       }),
                        variables.end());
        variables.push_back(assignment);
    }
    std::string joined;
    for (const std::string &word : command) {
        joined += (joined.empty() ? "" : " ") + word;
    }
    const fs::path folder = work / "tools";
    fs::create_directories(folder);
    const fs::path out_file = folder / (fs::path{command.front()}.filename().string() + "-stdout");
    const fs::path err_file = folder / (fs::path{command.front()}.filename().string() + "-stderr");
    const Handle in = open_null(Access::read);
    const Handle out = create_file(out_file);
    const Handle err = create_file(err_file);
    StartRequest request;
    request.program = command.front();
    request.arguments = command;
    request.environment = variables;
    request.folder = work;
    request.handles = {{0, in.get()}, {1, out.get()}, {2, err.get()}};
    ToolRun run{joined, {}, {}, {}};
    {
        Process process{request};
        if (process.wait_until(std::chrono::steady_clock::now() + limit)) {
            run.result = "ended with \"" + process.result() + "\"";
            if (process.result() == "exit 0") {
                run.result = "exit 0";
            }
        } else {
            run.result = "did not end within " + std::to_string(limit.count()) +
                         " s (a loaded machine?) and was stopped";
        }
        process.end_all();
    }
    run.out = read_file(out_file);
    run.err = read_file(err_file);
    return run;
}

// Builds a locale in the work folder; returns the variable that makes it
// one to be had (LOCPATH): the case names it by LANG or LC_* itself.
std::vector<std::string> built_locale(const std::string &name, const fs::path &work)
{
    if (!installed("localedef") || !installed("locale")) {
        throw Skip{"not installed: localedef and locale (Debian package libc-bin)"};
    }
    const std::size_t dot = name.find('.');
    const std::string source = name.substr(0, dot);
    if (!fs::exists(fs::path{"/usr/share/i18n/locales"} / source)) {
        throw Skip{"not installed: the definition of locale " + source +
                   " (Debian package locales)"};
    }
    const fs::path folder = work / "locale";
    fs::create_directories(folder);
    // localedef exits non-zero for mere warnings: what counts is that the
    // locale is really in force afterwards, or the case proves nothing.
    const ToolRun built = run_tool(
        {"localedef", "-c", "-i", source, "-f", name.substr(dot + 1), (folder / name).string()},
        work, localedef_limit);
    std::vector<std::string> env{"LOCPATH=" + folder.string()};
    const ToolRun decimal = run_tool({"locale", "decimal_point"}, work, quick_tool_limit,
                                     {env.front(), "LC_ALL=" + name});
    if (!decimal.succeeded() || decimal.out != ",\n") {
        throw Broken{"locale " + name + " has no decimal comma once built (" + decimal.told() +
                     ", printing \"" + decimal.out + "\"): " + built.told()};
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
    if (!installed("strace")) {
        throw Skip{"not installed: strace (Debian package strace)"};
    }
    if (const ToolRun probe =
            run_tool({"strace", "-o", "/dev/null", "true"}, setup.work, quick_tool_limit);
        !probe.succeeded()) {
        throw Skip{"strace cannot trace here (ptrace refused?): " + probe.told()};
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
        if (const Outcome probe = run(alone); probe.result != "exit 0") {
            throw Broken{"the runtime probe " + options.opens_as.string() +
                         " did not run under strace: it ended with \"" + probe.result +
                         "\" (a file that an interrupted build left? build it again)\n" +
                         probe.err.text};
        }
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
