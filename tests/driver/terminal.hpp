// run_case: the terminal (Linux: a pseudo-terminal) or console (Windows)
// that a case may give the program, and what the program leaves of its
// state.
#ifndef PARSE_RECORD_TERMINAL_HPP
#define PARSE_RECORD_TERMINAL_HPP

#include "facts.hpp"
#include "handle.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace run_case {

// The size a terminal reports (Linux: its window size); 0 by 0 is one that
// reports none.
struct TerminalSize {
    unsigned short columns{0};
    unsigned short rows{0};
};

// A line typed on the terminal or console before the program starts, which
// it must leave there unread.
constexpr std::string_view typed_ahead{"typed before the program started\n"};

// The caller's terminal, as a shell holds it. On Linux a pseudo-terminal
// that is the controlling terminal of a session the driver leads, whose
// foreground job the program is made as it starts, or which it runs in as
// a background job; on Windows the driver's own console, which has no job
// control (there a background job throws Skip). Made with `typed_ahead`
// typed on it, and nothing after; Skip where the driver cannot have one
// (under Wine, a process has a console only on a terminal).
class Terminal {
  public:
    // own_state: the terminal or console starts in a state of the caller's
    // own (echo off, as during a password prompt), not the one it is made in;
    // size, where given, is the size it reports, not the usual one.
    Terminal(bool own_state, bool background, std::optional<TerminalSize> size = std::nullopt);
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    Terminal(Terminal &&) = delete;
    Terminal &operator=(Terminal &&) = delete;
    ~Terminal();
    // Handles on it for the program's standard input and output.
    Handle input();
    Handle output();
    // The terminal whose foreground job the program is made as it starts
    // (Linux); none for a background job, and on Windows.
    [[nodiscard]] Handle::Native foreground_for_program() const;
    // Once the program and all it started have gone: the driver takes the
    // terminal back from a foreground job, as a shell does, and writes a
    // line of its own to it, as `parse_record; echo done` does (Linux).
    void job_gone();
    // What the program wrote to it, as it wrote it, once job_gone has run.
    std::string screen();
    // What outlives the program: the settings (Linux: termios whole, the
    // window size, the foreground process group, the session, exclusive
    // use; Windows: the code pages, the modes, the title, the text and
    // popup attributes, the colours written in, the screen buffer, window
    // and cursor, the font and display mode), what is typed and waiting,
    // whether what the caller writes after the program shows (Linux), and
    // (Windows) the control events sent to it.
    [[nodiscard]] Facts facts() const;

  private:
    struct Native;
    std::unique_ptr<Native> native_;
};

} // namespace run_case

#endif
