// run_case: one run of the program over its streams' values, with the
// threads, time limit and leftover check around it.

#include "run_program.hpp"

#include "devices.hpp"
#include "driver.hpp"
#include "facts.hpp"
#include "process.hpp"
#include "streams.hpp"
#include "thread.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace run_case {

namespace {

// Runs `job` when it goes out of scope.
class AtExit {
  public:
    explicit AtExit(std::function<void()> job) : job_{std::move(job)} {}
    AtExit(const AtExit &) = delete;
    AtExit &operator=(const AtExit &) = delete;
    AtExit(AtExit &&) = delete;
    AtExit &operator=(AtExit &&) = delete;
    ~AtExit() { job_(); }

  private:
    std::function<void()> job_;
};

using Streams = std::array<Stream, 4>;

StartRequest request_for(const Setup &setup, const Streams &streams, const GroupLeader *leader,
                         const Terminal *terminal)
{
    StartRequest request;
    request.program = fs::u8path(setup.command.front());
    request.arguments = setup.command;
    if (!setup.argv0.empty()) {
        request.arguments.front() = setup.argv0;
    }
    request.environment = environment(setup.folders, setup.empty_env, setup.env);
    request.folder = setup.folders.run;
    for (const Stream &stream : streams) {
        if (stream.program_end.is_open()) {
            request.handles.push_back({stream.number, stream.program_end.get()});
        }
        request.file_size_limit = std::max(request.file_size_limit, stream.file_size_limit);
        request.console = request.console || stream.console;
    }
    request.group = leader;
    request.sigpipe_ignored = setup.ignore_sigpipe;
    request.few_descriptors = setup.few_descriptors;
    request.new_console = setup.new_console;
    if (terminal != nullptr) {
        request.foreground_of = terminal->foreground_for_program();
    }
    return request;
}

// What the program wrote through the stream, where it is compared, without
// the caller's line after it, which must have arrived where the caller goes
// on writing (`failure` says where it did not).
Captured captured(Stream &stream, bool caller_wrote, std::string &failure)
{
    if (!stream.compared) {
        return {};
    }
    std::string text = stream.driver_end->written();
    if (stream.carries_on) {
        const bool arrived =
            caller_wrote && text.size() >= callers_line.size() &&
            text.compare(text.size() - callers_line.size(), callers_line.size(), callers_line) == 0;
        if (arrived) {
            text.erase(text.size() - callers_line.size());
        } else {
            failure += std::string{stream.name} +
                       ": the line its caller wrote after the program, as a shell's next "
                       "command does, did not arrive\n";
        }
    }
    return {true, std::move(text), stream.before};
}

// What the program shares with its caller through the caller's copies of
// its streams, and the terminal, where a stream is one.
Facts shared_facts(const Streams &streams, const std::vector<Handle> &copies,
                   const Connections &connections)
{
    Facts facts;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const std::string prefix = std::string{streams.at(i).name} + ": ";
        if (copies.at(i).is_open()) {
            add_facts(facts, prefix, description_facts(copies.at(i)));
        }
        add_facts(facts, prefix, streams.at(i).driver_end->facts());
    }
    if (const Terminal *terminal = connections.made_terminal(); terminal != nullptr) {
        add_facts(facts, "the terminal: ", terminal->facts());
    }
    return facts;
}

// How a run may change those facts, as each stream's mode says.
Allowed allowed_changes(const Streams &streams)
{
    Allowed allowed;
    for (const Stream &stream : streams) {
        for (const auto &[fact, rule] : stream.changes) {
            allowed[std::string{stream.name} + ": " + fact] = rule;
        }
    }
    return allowed;
}

// The caller goes on writing to the copies of the streams it goes on
// using, once the program has gone and before it closes them, so that a
// pipe's reader still gets it; returns which it could write to.
std::array<bool, std::tuple_size_v<Streams>> caller_goes_on(const Streams &streams,
                                                            const std::vector<Handle> &copies)
{
    std::array<bool, std::tuple_size_v<Streams>> wrote{};
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (streams.at(i).carries_on && copies.at(i).is_open()) {
            wrote.at(i) = write_all(copies.at(i), callers_line);
        }
    }
    return wrote;
}

// The shell has its terminal back once its job has gone.
void job_gone(Connections &connections)
{
    if (Terminal *terminal = connections.made_terminal(); terminal != nullptr) {
        terminal->job_gone();
    }
}

// What the terminal shows, where a stream writes to it, and the outcome's
// files of those streams' texts.
void take_screen(const Streams &streams, Connections &connections, Outcome &outcome)
{
    for (const Stream &stream : streams) {
        if (!stream.on_screen.empty()) {
            outcome.on_screen.push_back(stream.on_screen);
        }
    }
    if (!outcome.on_screen.empty()) {
        outcome.screen = connections.terminal().screen();
    }
}

} // namespace

Outcome run(const Setup &setup)
{
    Connections connections{setup};
    Streams streams{connect_in(connections), connect_out(connections), connect_err(connections),
                    connect_inherited(connections)};
    const std::unique_ptr<GroupLeader> leader =
        setup.shared_group ? std::make_unique<GroupLeader>() : nullptr;
    // The caller's copies of what the program is given, and what it shares
    // with its caller through them.
    std::vector<Handle> copies;
    for (const Stream &stream : streams) {
        copies.push_back(stream.program_end.is_open() ? duplicate(stream.program_end) : Handle{});
    }
    Facts before = shared_facts(streams, copies, connections);
    if (leader) {
        add_facts(before, "", leader->facts());
    }

    Process process{request_for(setup, streams, leader.get(), connections.made_terminal())};
    if (setup.gate) {
        ++setup.gate->started;
    }
    for (Stream &stream : streams) {
        stream.program_end.reset();
    }
    const Running running{process, std::chrono::steady_clock::now() + time_limit};
    std::vector<std::unique_ptr<JoiningThread>> serving;
    for (Stream &stream : streams) {
        serving.push_back(std::make_unique<JoiningThread>(
            [&stream, &running] { stream.driver_end->serve(running); }));
    }
    // Ends whatever is left of the group or job and closes the caller's
    // copies and what each stream still holds, so that no pipe stays open
    // and the threads end. However run() leaves from here, that comes
    // before the threads are joined.
    const auto release = [&process, &copies, &streams] {
        process.end_all();
        copies.clear();
        for (Stream &stream : streams) {
            stream.driver_end->program_gone();
        }
    };
    const AtExit released_first{release};

    Outcome outcome;
    Facts after;
    if (process.wait_until(running.deadline)) {
        outcome.left_running = process.others_running();
        // Before the driver ends the group, which it leads.
        if (leader) {
            add_facts(after, "", leader->facts());
        }
    } else {
        outcome.timed_out = true;
    }
    // The caller's copies are measured once the program has gone, before
    // they are closed, and the terminal once the shell has it back.
    process.end_all();
    job_gone(connections);
    add_facts(after, "", shared_facts(streams, copies, connections));
    const auto caller_wrote = caller_goes_on(streams, copies);
    release();
    for (const std::unique_ptr<JoiningThread> &thread : serving) {
        thread->join();
    }

    for (const Stream &stream : streams) {
        outcome.failure += stream.driver_end->failure();
    }
    constexpr std::size_t out = 1;
    constexpr std::size_t err = 2;
    outcome.out = captured(streams.at(out), caller_wrote.at(out), outcome.failure);
    outcome.err = captured(streams.at(err), caller_wrote.at(err), outcome.failure);
    if (!outcome.timed_out) {
        outcome.failure += judged(before, after, allowed_changes(streams)).failures;
    }
    take_screen(streams, connections, outcome);
    outcome.result = process.result();
    return outcome;
}

} // namespace run_case
