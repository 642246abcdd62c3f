// run_case: what each mode gives the program, said once over the devices'
// primitives, and what the driver does with the other end.
//
// On Windows the writes are seen one at a time through a message pipe of
// one byte, where each write arrives whole and apart. Under Wine the C
// runtime's text mode writes each line of a buffered write apart
// (measured), so there a program that flushes its lines only once at the
// end looks like one that writes a line at a time.

#include "streams.hpp"

#include "devices.hpp"
#include "thread.hpp"

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace run_case {

namespace {

// An endless standard input's: writes until the program has gone, and the
// pipe with it.
class Feeder : public DriverEnd {
  public:
    explicit Feeder(Handle end) : end_{std::move(end)} {}
    void serve(const Running & /*running*/) override
    {
        while (write_all(end_, endless_line)) {
        }
        end_.reset();
    }

  private:
    Handle end_;
};

// A silent standard input's: held open, unwritten, until the program has
// gone.
class Held : public DriverEnd {
  public:
    explicit Held(Handle end) : end_{std::move(end)} {}
    void program_gone() override { end_.reset(); }

  private:
    Handle end_;
};

// A pipe's or socket's reader: takes everything as it comes.
class Collector : public DriverEnd {
  public:
    explicit Collector(Handle end) : end_{std::move(end)} {}
    void serve(const Running & /*running*/) override { text_ = drained(end_); }
    std::string written() override { return text_; }

  private:
    Handle end_;
    std::string text_;
};

// A file's: what the program wrote is what the file holds afterwards.
class FileText : public DriverEnd {
  public:
    explicit FileText(OutputFile &file) : path_{file.read_as}, kept_{std::move(file.kept)} {}
    std::string written() override { return read_file(path_); }

  private:
    fs::path path_;
    Handle kept_;
};

// The inherited file's: its text, which the program must leave as it is.
class InheritedText : public DriverEnd {
  public:
    explicit InheritedText(fs::path path) : path_{std::move(path)} {}
    [[nodiscard]] Facts facts() const override { return {{"text", read_file(path_)}}; }

  private:
    fs::path path_;
};

// What a file holds from `offset` on, up to `most` bytes.
struct Part {
    std::uintmax_t offset{0};
    std::size_t most{std::string::npos};
};
std::string read_part(const fs::path &path, Part part)
{
    std::ifstream file{path, std::ios::binary};
    file.seekg(static_cast<std::streamoff>(part.offset));
    std::string text;
    constexpr std::size_t chunk = 4096;
    std::string buffer(chunk, '\0');
    while (text.size() < part.most &&
           file.read(buffer.data(),
                     static_cast<std::streamsize>(std::min(chunk, part.most - text.size())))
                   .gcount() > 0) {
        text.append(buffer, 0, static_cast<std::size_t>(file.gcount()));
    }
    if (file.bad() || (!file && !file.eof())) {
        throw Broken{"cannot read " + path.u8string()};
    }
    return text;
}

void append_file(const fs::path &path, std::string_view text)
{
    std::ofstream file{path, std::ios::binary | std::ios::app};
    file << text;
    if (!file.flush()) {
        throw Broken{"cannot write " + path.u8string()};
    }
}

// A file's end, from `offset` on: what the program wrote is what the file
// holds there afterwards. The file is too large to read whole; its first
// bytes, the caller's, must stay as they were.
class FileTail : public DriverEnd {
  public:
    FileTail(fs::path path, std::uintmax_t offset) : path_{std::move(path)}, offset_{offset} {}
    std::string written() override { return read_part(path_, Part{offset_}); }
    [[nodiscard]] Facts facts() const override
    {
        return {{"the caller's first bytes", read_part(path_, Part{0, callers_bytes.size()})}};
    }

  private:
    fs::path path_;
    std::uintmax_t offset_;
};

// Another end, which lets the program's first write through only once every
// copy of it has started (or time is up): until then each copy waits in
// that write, so that all of them run at once.
class AfterAllStarted : public DriverEnd {
  public:
    AfterAllStarted(std::unique_ptr<DriverEnd> inner, std::shared_ptr<StartGate> gate)
        : inner_{std::move(inner)}, gate_{std::move(gate)}
    {
    }
    void serve(const Running &running) override
    {
        while (gate_ && gate_->started < gate_->copies &&
               std::chrono::steady_clock::now() < running.deadline) {
            sleep_briefly();
        }
        inner_->serve(running);
    }
    void program_gone() override { inner_->program_gone(); }
    std::string written() override { return inner_->written(); }
    [[nodiscard]] std::string failure() const override { return inner_->failure(); }
    [[nodiscard]] Facts facts() const override { return inner_->facts(); }

  private:
    std::unique_ptr<DriverEnd> inner_;
    std::shared_ptr<StartGate> gate_;
};

// Waits for the program's next write to a message pipe; returns its size, or
// nothing once the program has closed its end or ended (or time is up).
std::optional<std::size_t> next_write(const Handle &pipe, const Running &running)
{
    for (;;) {
        const Waiting waiting = peek_message(pipe);
        if (!waiting.open) {
            return std::nullopt;
        }
        const bool ended = running.process.get().has_ended();
        if (waiting.bytes > 0) {
            // A write completes only once it is read; one that completed
            // unread means the pipe held more than it said.
            if (ended) {
                throw Skip{"the program ended with a write that the driver had not read: this "
                           "system's pipe holds more than the one byte asked for"};
            }
            return waiting.bytes;
        }
        if (ended || std::chrono::steady_clock::now() >= running.deadline) {
            return std::nullopt;
        }
        // A pipe's contents cannot be waited for without overlapped I/O,
        // which the program's end would then have to take.
        sleep_briefly();
    }
}

std::string read_write(const Handle &pipe, std::size_t size)
{
    std::string write(size, '\0');
    if (read_some(pipe, write.data(), write.size()) != write.size()) {
        throw Broken{"cannot read the program's write"};
    }
    return write;
}

// A message pipe's reader, write by write while the program runs: without
// `allowed`, it takes every write, each of which must be exactly one line;
// with it, it takes writes while they fit in the allowed bytes, waits until
// the next write is under way, then closes the pipe, so that this write
// fails the same way every run (a pipe broken under it), and every one
// after it fails too.
class WriteByWrite : public DriverEnd {
  public:
    explicit WriteByWrite(Handle end, std::optional<std::size_t> allowed = std::nullopt)
        : end_{std::move(end)}, allowed_{allowed}
    {
    }
    void serve(const Running &running) override
    {
        while (!allowed_ || text_.size() < *allowed_) {
            const std::optional<std::size_t> size = next_write(end_, running);
            if (!size) {
                break;
            }
            if (allowed_ && *size > *allowed_ - text_.size()) {
                failure_ = "the program wrote " + std::to_string(*size) +
                           " bytes in one call where " + std::to_string(*allowed_ - text_.size()) +
                           " were allowed, so that write failed whole\n";
                break;
            }
            const std::string write = read_write(end_, *size);
            if (!allowed_ && (write.empty() || write.find('\n') != write.size() - 1)) {
                failure_ += "a write that is not exactly one line:\n" + escaped(write);
            }
            text_ += write;
        }
        if (allowed_ && failure_.empty()) {
            next_write(end_, running);
        }
        end_.reset();
    }
    std::string written() override { return text_; }
    [[nodiscard]] std::string failure() const override { return failure_; }

  private:
    Handle end_;
    std::optional<std::size_t> allowed_;
    std::string text_;
    std::string failure_;
};

// A stream whose program end is `end`, and whose other end the driver
// treats as `driver_end` does.
Stream stream(std::string_view name, int number, Handle end,
              std::unique_ptr<DriverEnd> driver_end = std::make_unique<DriverEnd>())
{
    Stream made;
    made.name = name;
    made.number = number;
    made.program_end = std::move(end);
    made.driver_end = std::move(driver_end);
    return made;
}

// A stream whose text is compared with the outcome's, and which its caller
// goes on writing to.
Stream compared_with_outcome(Stream made, std::string before = {})
{
    made.compared = true;
    made.carries_on = true;
    made.before = std::move(before);
    return made;
}

// A stream whose description's `facts` a run may move `how`; the helpers
// below say which, and why, for each kind of stream.
Stream moving(Stream made, May how, std::initializer_list<std::string_view> facts)
{
    for (const std::string_view name : facts) {
        made.changes[std::string{name}] = Rule{how, {}};
    }
    return made;
}

// A stream on a file that the program writes: its size and its
// modification and status change times move forward.
Stream written_file(Stream made)
{
    return moving(std::move(made), May::grow,
                  {fact::size, fact::blocks, fact::modification_time, fact::status_change_time,
                   fact::creation_time});
}

// A stream on a pipe or a terminal, which the driver reads or writes too:
// reads and writes move its times forward (a terminal's in steps of
// seconds, so that one write may move them or not).
Stream times_move(Stream made)
{
    return moving(std::move(made), May::grow,
                  {fact::access_time, fact::modification_time, fact::status_change_time});
}

// A stream on a device that the whole machine shares (the null device,
// /dev/full): any process may set its times, so they are not this run's.
Stream shared_device(Stream made)
{
    return moving(std::move(made), May::change,
                  {fact::access_time, fact::modification_time, fact::status_change_time});
}

// A stream that the driver takes each write of as it comes, and none after
// the program has gone: a line of its caller's would wait for a reader.
Stream taken_write_by_write(Stream made)
{
    made.carries_on = false;
    return made;
}

constexpr std::string_view input_name{"standard input"};
constexpr std::string_view output_name{"standard output"};
constexpr std::string_view error_name{"standard error"};
constexpr int input_number = 0;
constexpr int output_number = 1;
constexpr int error_number = 2;
constexpr int inherited_number = 3;

} // namespace

Connections::Connections(const Setup &setup) : setup_{setup}
{
    if (is_on_terminal(setup.in, stdin_modes) || is_on_terminal(setup.out, stdout_modes) ||
        is_on_terminal(setup.err, stderr_modes)) {
        terminal_ = std::make_unique<Terminal>(setup.own_terminal_state, setup.background,
                                               setup.terminal_size);
    }
}

Terminal &Connections::terminal()
{
    if (!terminal_) {
        throw Broken{"a stream on the terminal, which its mode's row does not say"};
    }
    return *terminal_;
}

Stream connect_in(Connections &connections)
{
    const Setup &setup = connections.setup();
    const auto in = [](Handle end,
                       std::unique_ptr<DriverEnd> driver_end = std::make_unique<DriverEnd>()) {
        return stream(input_name, input_number, std::move(end), std::move(driver_end));
    };
    switch (setup.in) {
    case Stdin::empty:
        return shared_device(in(open_null(Access::read)));
    case Stdin::closed:
        return in(Handle{});
    case Stdin::endless: {
        Pipe pipe = make_pipe();
        return times_move(
            in(std::move(pipe.read_end), std::make_unique<Feeder>(std::move(pipe.write_end))));
    }
    case Stdin::silent: {
        Pipe pipe = make_pipe();
        return in(std::move(pipe.read_end), std::make_unique<Held>(std::move(pipe.write_end)));
    }
    case Stdin::file:
        return in(open_existing(setup.stdin_file, Access::read));
    case Stdin::terminal: {
        Stream made = times_move(in(connections.terminal().input()));
        made.console = true;
        return made;
    }
    }
    throw Broken{"a standard input mode with no stream"};
}

Stream connect_out(Connections &connections)
{
    const Setup &setup = connections.setup();
    const auto out = [](Handle end,
                        std::unique_ptr<DriverEnd> driver_end = std::make_unique<DriverEnd>()) {
        return stream(output_name, output_number, std::move(end), std::move(driver_end));
    };
    const auto output_file = [&setup](std::string_view first, Access access) {
        return make_output_file(setup.output_file, first, access);
    };
    const auto written_to = [&out](OutputFile file) {
        return out(std::move(file.program_end), std::make_unique<FileText>(file));
    };
    switch (setup.out) {
    case Stdout::file:
        return written_file(compared_with_outcome(written_to(output_file({}, Access::write))));
    case Stdout::read_write:
        return written_file(compared_with_outcome(written_to(output_file({}, Access::read_write))));
    case Stdout::after_callers_bytes:
        return written_file(compared_with_outcome(
            written_to(output_file(callers_bytes, Access::write)), std::string{callers_bytes}));
    case Stdout::appending:
        return written_file(compared_with_outcome(
            written_to(output_file(callers_bytes, Access::append)), std::string{callers_bytes}));
    case Stdout::appending_past_2gib:
    case Stdout::appending_past_4gib: {
        // The caller's bytes at the start and at the end, with a hole between
        // them that takes no space where the file system keeps files sparse.
        constexpr std::uintmax_t gib = std::uintmax_t{1} << 30U;
        const std::uintmax_t past = setup.out == Stdout::appending_past_2gib ? 2 * gib : 4 * gib;
        write_file(setup.output_file, callers_bytes);
        make_sparse(setup.output_file, past);
        append_file(setup.output_file, callers_bytes);
        Stream made = written_file(
            compared_with_outcome(out(open_existing(setup.output_file, Access::append),
                                      std::make_unique<FileTail>(setup.output_file, past)),
                                  std::string{callers_bytes}));
        // The driver reads its first bytes, before the program and after it.
        made.changes[std::string{fact::access_time}] = Rule{May::grow, {}};
        return made;
    }
    case Stdout::held: {
        std::string held;
        Pipe pipe = make_held_pipe(held);
        if constexpr (message_pipes_hold_writes) {
            return taken_write_by_write(times_move(compared_with_outcome(
                out(std::move(pipe.write_end),
                    std::make_unique<AfterAllStarted>(
                        std::make_unique<WriteByWrite>(std::move(pipe.read_end)), setup.gate)))));
        }
        return times_move(compared_with_outcome(
            out(std::move(pipe.write_end),
                std::make_unique<AfterAllStarted>(
                    std::make_unique<Collector>(std::move(pipe.read_end)), setup.gate)),
            std::move(held)));
    }
    case Stdout::pipe:
    case Stdout::fifo: {
        // A FIFO beside the output file, in the work folder, outside the
        // folders the case watches; one a copy.
        Pipe pipe = setup.out == Stdout::fifo
                        ? make_fifo(fs::path{setup.output_file.string() + "-fifo"})
                        : make_pipe();
        return times_move(compared_with_outcome(
            out(std::move(pipe.write_end), std::make_unique<Collector>(std::move(pipe.read_end)))));
    }
    case Stdout::terminal: {
        // What it shows is compared as the terminal's screen, and the
        // terminal checks that what the caller writes after shows too.
        Stream made = times_move(out(connections.terminal().output()));
        made.console = true;
        made.on_screen = "stdout";
        return made;
    }
    case Stdout::gone:
        return out(make_pipe().write_end);
    case Stdout::closed:
        return out(Handle{});
    case Stdout::readonly:
        return out(output_file({}, Access::read).program_end);
    case Stdout::full:
        return shared_device(out(open_full_device()));
    case Stdout::limited: {
        // A file under a file size limit, where a write past it fails
        // (EFBIG); else a message pipe whose reader takes only that much.
        if constexpr (has_file_size_limit) {
            Stream made =
                written_file(compared_with_outcome(written_to(output_file({}, Access::write))));
            made.file_size_limit = setup.stdout_limit;
            return made;
        }
        Pipe pipe = make_message_pipe();
        return taken_write_by_write(times_move(compared_with_outcome(
            out(std::move(pipe.write_end),
                std::make_unique<WriteByWrite>(std::move(pipe.read_end),
                                               static_cast<std::size_t>(setup.stdout_limit))))));
    }
    case Stdout::message_pipe: {
        Pipe pipe = make_message_pipe();
        return taken_write_by_write(times_move(compared_with_outcome(out(
            std::move(pipe.write_end), std::make_unique<WriteByWrite>(std::move(pipe.read_end))))));
    }
    case Stdout::null:
        return shared_device(out(open_null(Access::write)));
    case Stdout::socket: {
        SocketPair pair = make_socket_pair();
        // A socket's times stay as they are: the kernel moves none of them
        // for a read or a write.
        return compared_with_outcome(
            out(std::move(pair.one), std::make_unique<Collector>(std::move(pair.other))));
    }
    }
    throw Broken{"a standard output mode with no stream"};
}

Stream connect_err(Connections &connections)
{
    switch (connections.setup().err) {
    case Stderr::pipe: {
        Pipe pipe = make_pipe();
        return times_move(
            compared_with_outcome(stream(error_name, error_number, std::move(pipe.write_end),
                                         std::make_unique<Collector>(std::move(pipe.read_end)))));
    }
    case Stderr::closed:
        return stream(error_name, error_number, Handle{});
    case Stderr::full:
        return shared_device(stream(error_name, error_number, open_full_device()));
    case Stderr::terminal: {
        Stream made = times_move(stream(error_name, error_number, connections.terminal().output()));
        made.console = true;
        made.on_screen = "stderr";
        return made;
    }
    }
    throw Broken{"a standard error mode with no stream"};
}

Stream connect_inherited(Connections &connections)
{
    constexpr std::string_view name{"the inherited file"};
    const fs::path &file = connections.setup().inherited_file;
    if (file.empty()) {
        return stream(name, inherited_number, Handle{});
    }
    write_file(file, callers_bytes);
    Stream made = stream(name, inherited_number, open_existing(file, Access::read_write),
                         std::make_unique<InheritedText>(file));
    // The driver reads its text, before the program and after it.
    made.changes[std::string{fact::access_time}] = Rule{May::grow, {}};
    return made;
}

} // namespace run_case
