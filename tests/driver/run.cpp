// run_case's shared part of running the program: what each mode gives it,
// said once over the platform's primitives, and the threads, time limit and
// leftover check around its run.

#include "run_case.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace run_case {

namespace {

// The program's ends of its standard streams (empty: none), and what the
// driver keeps of the other ends.
struct Ends {
    Handle in;
    Handle out;
    Handle err;
    Handle feed;           // an endless or silent standard input's
    Handle out_reader;     // a standard output pipe's
    Handle message_reader; // a message pipe's, taken a write at a time
    Handle err_reader;     // the standard error pipe's
    Handle inherited;      // the extra file the program inherits
    std::unique_ptr<Terminal> terminal;
    std::uintmax_t file_limit{0};
};

Terminal &terminal_of(Ends &ends)
{
    if (!ends.terminal) {
        ends.terminal = std::make_unique<Terminal>();
    }
    return *ends.terminal;
}

void connect_in(Ends &ends, const Setup &setup)
{
    switch (setup.in) {
    case Stdin::empty:
        ends.in = open_null(Direction::to_program);
        break;
    case Stdin::closed:
        break;
    case Stdin::endless:
    case Stdin::silent: {
        Pipe pipe = make_pipe(Direction::to_program);
        ends.in = std::move(pipe.program_end);
        ends.feed = std::move(pipe.driver_end);
        break;
    }
    case Stdin::file:
        ends.in = open_file(setup.stdin_file, Direction::to_program);
        break;
    case Stdin::terminal:
        ends.in = terminal_of(ends).open_for(Direction::to_program);
        break;
    }
}

void connect_out(Ends &ends, const Setup &setup)
{
    switch (setup.out) {
    case Stdout::file:
        ends.out = open_file(setup.stdout_file, Direction::from_program);
        break;
    case Stdout::after_callers_bytes:
    case Stdout::appending:
        write_file(setup.stdout_file, callers_bytes);
        ends.out = open_at_end(setup.stdout_file, setup.out == Stdout::appending);
        break;
    case Stdout::pipe: {
        Pipe pipe = make_pipe(Direction::from_program);
        ends.out = std::move(pipe.program_end);
        ends.out_reader = std::move(pipe.driver_end);
        break;
    }
    case Stdout::terminal:
        ends.out = terminal_of(ends).open_for(Direction::from_program);
        break;
    case Stdout::gone:
        ends.out = make_pipe(Direction::from_program).program_end;
        break;
    case Stdout::closed:
        break;
    case Stdout::readonly:
        open_file(setup.stdout_file, Direction::from_program).reset();
        ends.out = open_file(setup.stdout_file, Direction::to_program);
        break;
    case Stdout::full:
        ends.out = open_full_device();
        break;
    case Stdout::limited: {
        LimitedOutput limited = make_limited_output(setup.stdout_file, setup.stdout_limit);
        ends.out = std::move(limited.program_end);
        ends.message_reader = std::move(limited.message_reader);
        ends.file_limit = limited.file_limit;
        break;
    }
    case Stdout::message_pipe: {
        Pipe pipe = make_message_pipe();
        ends.out = std::move(pipe.program_end);
        ends.message_reader = std::move(pipe.driver_end);
        break;
    }
    case Stdout::null:
        ends.out = open_null(Direction::from_program);
        break;
    case Stdout::socket: {
        Pipe pair = make_socket_pair(Direction::from_program);
        ends.out = std::move(pair.program_end);
        ends.out_reader = std::move(pair.driver_end);
        break;
    }
    }
}

void connect_err(Ends &ends, const Setup &setup)
{
    switch (setup.err) {
    case Stderr::pipe: {
        Pipe pipe = make_pipe(Direction::from_program);
        ends.err = std::move(pipe.program_end);
        ends.err_reader = std::move(pipe.driver_end);
        break;
    }
    case Stderr::closed:
        break;
    case Stderr::full:
        ends.err = open_full_device();
        break;
    }
}

// Waits for the program's next write to a message pipe; returns its size, or
// nothing once the program has closed its end or ended (or time is up).
std::optional<std::size_t> next_write(const Handle &pipe, const Process &process,
                                      std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const Waiting waiting = peek_message(pipe);
        if (!waiting.open) {
            return std::nullopt;
        }
        const bool ended = process.has_ended();
        if (waiting.bytes > 0) {
            // A write completes only once it is read; one that completed
            // unread means the pipe held more than it said.
            if (ended) {
                throw Skip{"the program ended with a write that the driver had not read: this "
                           "system's pipe holds more than the one byte asked for"};
            }
            return waiting.bytes;
        }
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        sleep_briefly();
    }
}

// Takes the program's writes from a message pipe one by one, letting each
// complete by reading it, into `taken`; returns what went wrong. limited:
// takes writes while they fit in the allowed bytes, waits until the next
// write is under way, then closes the pipe, so that this write fails the
// same way every run (a pipe broken under it), and every one after it fails
// too. message_pipe: takes every write, each of which must be exactly one
// line.
std::string take_writes(const Setup &setup, Handle &pipe, const Process &process,
                        std::chrono::steady_clock::time_point deadline, std::string &taken)
{
    const bool limited = setup.out == Stdout::limited;
    std::string failure;
    while (!limited || taken.size() < setup.stdout_limit) {
        const std::optional<std::size_t> size = next_write(pipe, process, deadline);
        if (!size) {
            break;
        }
        if (limited) {
            const std::size_t left = static_cast<std::size_t>(setup.stdout_limit) - taken.size();
            if (*size > left) {
                failure = "the program wrote " + std::to_string(*size) +
                          " bytes in one call where " + std::to_string(left) +
                          " were allowed, so that write failed whole\n";
                break;
            }
        }
        std::string write(*size, '\0');
        if (read_some(pipe, write.data(), write.size()) != write.size()) {
            throw Broken{"cannot read the program's write"};
        }
        if (!limited && (write.empty() || write.find('\n') != write.size() - 1)) {
            failure += "a write that is not exactly one line:\n" + escaped(write);
        }
        taken += write;
    }
    if (limited && failure.empty()) {
        next_write(pipe, process, deadline);
    }
    pipe.reset();
    return failure;
}

// An open file description that the program shares with its caller, who
// holds a copy: the program must leave it as it found it.
struct Shared {
    std::string_view name;
    Handle copy;
    std::string state;
    std::optional<std::uintmax_t> offset;
};

std::vector<Shared> shared_descriptions(const Ends &ends)
{
    std::vector<Shared> shared;
    const std::array<std::pair<std::string_view, const Handle *>, 4> handles{
        {{"standard input", &ends.in},
         {"standard output", &ends.out},
         {"standard error", &ends.err},
         {"the inherited file", &ends.inherited}}};
    for (const auto &[name, handle] : handles) {
        if (handle->is_open()) {
            shared.push_back({name, duplicate(*handle), shared_state(*handle), offset_of(*handle)});
        }
    }
    return shared;
}

// What the program changed of what it shares with its caller, which
// outlives it: each description's state; the offsets of standard input (it
// reads nothing) and of the inherited file, and standard output's, which
// must stand at the end of the file; the inherited file's text; whether the
// output file can be locked.
std::string changed_descriptions(const Setup &setup, const std::vector<Shared> &shared)
{
    std::string changes;
    for (const Shared &description : shared) {
        const std::string state = shared_state(description.copy);
        if (state != description.state) {
            changes += "the program changed " + std::string{description.name} +
                       ", which its caller shares: " + description.state + " before, " + state +
                       " after\n";
        }
        const std::optional<std::uintmax_t> offset = offset_of(description.copy);
        if (!offset) {
            continue;
        }
        const bool output = description.name == "standard output";
        const std::uintmax_t expected =
            output ? fs::file_size(setup.stdout_file) : description.offset.value_or(0);
        if (*offset != expected) {
            changes += "the program left " + std::string{description.name} + " at offset " +
                       std::to_string(*offset) + ", where its caller expects " +
                       std::to_string(expected) + "\n";
        }
        if (output && !can_lock(setup.stdout_file)) {
            changes += "the program left a lock on standard output's file, which its caller's "
                       "copy keeps\n";
        }
    }
    if (!setup.inherited_file.empty() && read_file(setup.inherited_file) != callers_bytes) {
        changes += "the program wrote into the file it inherited beside its standard streams\n";
    }
    return changes;
}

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

} // namespace

void drain(const Handle &handle, std::string &text)
{
    constexpr std::size_t chunk_size = 4096;
    std::array<char, chunk_size> buffer{};
    for (std::size_t got = 0; (got = read_some(handle, buffer.data(), buffer.size())) > 0;) {
        text.append(buffer.data(), got);
    }
}

void JoiningThread::run_job() noexcept
{
    try {
        job_();
    } catch (...) {
        error_ = std::current_exception();
    }
}

void JoiningThread::join()
{
    wait();
    if (error_) {
        std::rethrow_exception(std::exchange(error_, nullptr));
    }
}

Outcome run(const Setup &setup)
{
    Ends ends;
    connect_in(ends, setup);
    connect_out(ends, setup);
    connect_err(ends, setup);
    if (!setup.inherited_file.empty()) {
        write_file(setup.inherited_file, callers_bytes);
        ends.inherited = open_inherited(setup.inherited_file);
    }
    std::vector<Shared> shared = shared_descriptions(ends);
    Process process{setup, Streams{ends.in, ends.out, ends.err, ends.inherited},
                    ends.terminal != nullptr, ends.file_limit};
    ends.in.reset();
    ends.out.reset();
    ends.err.reset();
    ends.inherited.reset();
    const bool read_by_driver =
        ends.out_reader.is_open() || ends.message_reader.is_open() || setup.out == Stdout::terminal;

    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    std::string written;
    std::string taken_failure; // the output thread's
    std::string ended_others;
    JoiningThread read_err{[&ends, &outcome] {
        if (ends.err_reader.is_open()) {
            drain(ends.err_reader, outcome.err);
        }
    }};
    JoiningThread read_out{[&] {
        if (ends.out_reader.is_open()) {
            drain(ends.out_reader, written);
        } else if (ends.message_reader.is_open()) {
            taken_failure = take_writes(setup, ends.message_reader, process, deadline, written);
        } else if (ends.terminal) {
            ends.terminal->watch();
        }
    }};
    JoiningThread feed{[&setup, &ends] {
        if (setup.in == Stdin::endless) {
            // Fails once the program has gone, and the pipe with it.
            while (write_all(ends.feed, endless_line)) {
            }
            ends.feed.reset();
        }
    }};
    // Ends whatever is left of the group or job and closes the caller's
    // copies, so that no pipe stays open and the threads end. However run()
    // leaves from here, that comes before the threads are joined.
    const auto release = [&process, &shared, &ends] {
        process.end_all();
        shared.clear();
        if (ends.terminal) {
            ends.terminal->program_gone();
        }
    };
    const AtExit released_first{release};
    if (process.wait_until(deadline)) {
        outcome.left_running = process.others_running();
        ended_others = process.others_ended();
    } else {
        outcome.timed_out = true;
    }
    // The caller's copies are checked once the program has gone, before
    // they are closed.
    process.end_all();
    const std::string changes = changed_descriptions(setup, shared);
    release();
    if (setup.in == Stdin::silent) {
        ends.feed.reset();
    }
    read_err.join();
    read_out.join();
    feed.join();

    outcome.failure = taken_failure + ended_others + changes;
    if (setup.out == Stdout::terminal) {
        written = ends.terminal->written(outcome.failure);
    }
    if (ends.terminal) {
        outcome.failure += ends.terminal->changes();
    }
    if (read_by_driver) {
        write_file(setup.stdout_file, written);
    }
    outcome.result = process.result();
    return outcome;
}

} // namespace run_case
