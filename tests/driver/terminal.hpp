// run_case: the terminal (Linux: a pseudo-terminal) or console (Windows)
// that a case may give the program, and what the program leaves of its
// state.
#ifndef PARSE_RECORD_TERMINAL_HPP
#define PARSE_RECORD_TERMINAL_HPP

#include "facts.hpp"
#include "handle.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace run_case {

// A line typed on the terminal or console before the program starts, which
// it must leave there unread.
constexpr std::string_view typed_ahead{"typed before the program started\n"};

// On Linux a pseudo-terminal that is not the program's controlling terminal,
// so its end signals no one; on Windows the driver's own console. Made with
// `typed_ahead` typed on it, and nothing after; Skip where the driver cannot
// have one (under Wine, a process has a console only on a terminal).
class Terminal {
  public:
    Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    Terminal(Terminal &&) = delete;
    Terminal &operator=(Terminal &&) = delete;
    ~Terminal();
    // Handles on it for the program's standard input and output.
    Handle input();
    Handle output();
    // What the program wrote to it, as it wrote it, once it and all it
    // started have gone, and after it `last`, which the caller wrote then
    // (Linux reads until that has come through the terminal).
    std::string screen(std::string_view last);
    // What outlives the program: the settings (Linux: termios; Windows: the
    // code pages, the modes, the title, the colours written in), what is
    // typed and waiting, and (Windows) the control events sent to it.
    [[nodiscard]] Facts facts() const;

  private:
    struct Native;
    std::unique_ptr<Native> native_;
};

} // namespace run_case

#endif
