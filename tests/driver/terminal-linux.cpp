// run_case's pseudo-terminal.

#include "case.hpp"
#include "errors.hpp"
#include "terminal.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <sstream>
#include <string>
#include <string_view>

namespace run_case {

namespace {

// The driver's own ends are close-on-exec, and the program's too: its
// request names the handles it gets.
Handle open_slave(const std::string &name)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open is variadic
    Handle fd{open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (!fd.is_open()) {
        throw Broken{"cannot open " + name + ": " + std::strerror(errno)};
    }
    return fd;
}

std::string settings_of(const termios &settings)
{
    std::ostringstream text;
    text << std::oct << "iflag 0" << settings.c_iflag << ", oflag 0" << settings.c_oflag
         << ", cflag 0" << settings.c_cflag << ", lflag 0" << settings.c_lflag << ", cc";
    for (const cc_t c : settings.c_cc) {
        text << ' ' << static_cast<unsigned>(c);
    }
    return text.str();
}

// The text with each CR LF, which the line discipline makes of a newline on
// the way out (ONLCR), made a newline again.
std::string newlines_undone(const std::string &screen)
{
    std::string text;
    for (std::size_t i = 0; i < screen.size(); ++i) {
        if (screen[i] == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n') {
            continue;
        }
        text += screen[i];
    }
    return text;
}

} // namespace

struct Terminal::Native {
    Handle master;
    std::string slave_name;
    Handle callers_end; // the slave, as the caller's shell holds it
    std::string screen;

    // Reads what the master has onto the screen, waiting at most `wait` for
    // the first byte; returns whether there was any.
    bool read(std::chrono::milliseconds wait)
    {
        pollfd ready{master.get(), POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0 || (ready.revents & POLLIN) == 0) {
            return false;
        }
        constexpr std::size_t chunk = 4096;
        std::array<char, chunk> buffer{};
        const std::size_t got = read_some(master, buffer.data(), buffer.size());
        screen.append(buffer.data(), got);
        return got > 0;
    }
};

Terminal::Terminal() : native_{std::make_unique<Native>()}
{
    native_->master = Handle{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    const int master = native_->master.get();
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        throw Skip{std::string{"cannot make a pseudo-terminal here: "} + std::strerror(errno)};
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the driver has no other thread yet
    const char *const name = ptsname(master);
    if (name == nullptr) {
        throw Broken{"cannot name the pseudo-terminal"};
    }
    native_->slave_name = name;
    native_->callers_end = open_slave(native_->slave_name);
    // The line's echo is taken off the screen first.
    if (!write_all(native_->master, typed_ahead)) {
        throw Broken{"cannot type on the pseudo-terminal"};
    }
    constexpr std::chrono::milliseconds echo_wait{1000};
    while (native_->screen.size() < typed_ahead.size() + 1 && native_->read(echo_wait)) {
    }
    native_->screen.clear();
}

Terminal::~Terminal() = default;

// Read and write, as a shell's terminal is.
Handle Terminal::input() { return open_slave(native_->slave_name); }
Handle Terminal::output() { return open_slave(native_->slave_name); }

std::string Terminal::screen(std::string_view last)
{
    // What comes before `last` is all the program wrote, however late the
    // terminal passes it on; a terminal that never passes it on fails the
    // case for that (the caller's line does not arrive).
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    std::string text = newlines_undone(native_->screen);
    while (text.find(last) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        native_->read(std::chrono::duration_cast<std::chrono::milliseconds>(time_limit));
        text = newlines_undone(native_->screen);
    }
    return text;
}

Facts Terminal::facts() const
{
    Facts facts;
    termios settings{};
    tcgetattr(native_->callers_end.get(), &settings);
    facts["settings"] = settings_of(settings);
    // Complete lines waiting to be read, without reading them.
    int waiting = 0;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl is variadic
    ioctl(native_->callers_end.get(), FIONREAD, &waiting);
    facts["bytes typed and waiting"] = std::to_string(waiting);
    return facts;
}

} // namespace run_case
