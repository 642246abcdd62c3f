// run_case: each of the program's streams as its mode gives it, a value
// that run_program.cpp uses without asking which mode it is.
#ifndef PARSE_RECORD_STREAMS_HPP
#define PARSE_RECORD_STREAMS_HPP

#include "case.hpp"
#include "facts.hpp"
#include "handle.hpp"
#include "process.hpp"
#include "terminal.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace run_case {

// The program while it runs, for what the driver does meanwhile.
struct Running {
    std::reference_wrapper<const Process> process;
    std::chrono::steady_clock::time_point deadline;
};

// What the driver does with its end of a stream: feeds it, collects from
// it, or nothing; and what the program wrote through it.
class DriverEnd {
  public:
    DriverEnd() = default;
    DriverEnd(const DriverEnd &) = delete;
    DriverEnd &operator=(const DriverEnd &) = delete;
    DriverEnd(DriverEnd &&) = delete;
    DriverEnd &operator=(DriverEnd &&) = delete;
    virtual ~DriverEnd() = default;
    // On a thread of its own while the program runs; returns once the
    // program has gone.
    virtual void serve(const Running & /*running*/) {}
    // Once the program and all it started have gone, before serve's thread
    // is joined: what the driver still holds open of the stream goes.
    virtual void program_gone() {}
    // What the program wrote through the stream, and after it whatever the
    // caller wrote through its copy (callers_line); once serve has returned.
    virtual std::string written() { return {}; }
    // What went wrong while it served, if anything.
    [[nodiscard]] virtual std::string failure() const { return {}; }
    // What the caller sees of the stream beyond its description (a file's
    // text), which the program must leave as it was.
    [[nodiscard]] virtual Facts facts() const { return {}; }
};

// One of the program's streams.
struct Stream {
    std::string_view name; // as a failure names it: "standard output"
    int number{0};         // the program's descriptor
    Handle program_end;    // none: the stream is closed
    std::unique_ptr<DriverEnd> driver_end{std::make_unique<DriverEnd>()};
    bool compared{false}; // whether what it wrote is compared with the outcome
    std::string before;   // what the caller had written there before the program
    // Whether the caller goes on writing to it after the program, as
    // `parse_record; echo done` does: what it writes then must arrive.
    bool carries_on{false};
    // How a run may change the facts of its description (devices.hpp).
    Allowed changes;
    std::uintmax_t file_size_limit{0};
    bool console{false}; // it is the driver's console (Windows)
    // Where what it writes shows on the terminal's screen, which is compared
    // whole: the outcome's file of that text ("stdout", "stderr").
    std::string_view on_screen;
};

// What the streams of one run share: the terminal, made once either stream
// asks for it.
class Connections {
  public:
    // The terminal first, where a stream is on it, before any other is open:
    // on Linux the driver may go on in a process of its own to lead a
    // session.
    explicit Connections(const Setup &setup);
    [[nodiscard]] const Setup &setup() const { return setup_; }
    Terminal &terminal();
    // The terminal, where a stream has asked for it.
    [[nodiscard]] const Terminal *made_terminal() const { return terminal_.get(); }
    [[nodiscard]] Terminal *made_terminal() { return terminal_.get(); }

  private:
    std::reference_wrapper<const Setup> setup_;
    std::unique_ptr<Terminal> terminal_;
};

Stream connect_in(Connections &connections);
Stream connect_out(Connections &connections);
Stream connect_err(Connections &connections);
// The file the program inherits beside its standard streams, as a shell's
// `exec 3<>file` leaves it; a stream with no handle where the setup names
// none.
Stream connect_inherited(Connections &connections);

} // namespace run_case

#endif
