// run_case's pseudo-terminal, held as a shell holds its terminal.

#include "case.hpp"
#include "errors.hpp"
#include "terminal.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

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
         << ", cflag 0" << settings.c_cflag << ", lflag 0" << settings.c_lflag << ", line "
         << std::dec << static_cast<unsigned>(settings.c_line) << ", speeds "
         << cfgetispeed(&settings) << " " << cfgetospeed(&settings) << ", cc";
    for (const cc_t c : settings.c_cc) {
        text << ' ' << static_cast<unsigned>(c);
    }
    return text.str();
}

// The size of the terminal the caller's shell runs on, usual or its own.
constexpr winsize usual_size{24, 80, 0, 0};
constexpr winsize own_size{50, 132, 1056, 900};
// The erase character of a caller's own settings: ^H, not the usual DEL.
constexpr cc_t own_erase = 010;

// The line discipline turns each newline into CR LF on the way out (ONLCR),
// which is undone here.
std::string without_added_cr(std::string_view screen)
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

// The driver leads a session of its own, as a shell does, so that the
// terminal can be its controlling terminal and the program a job of it.
// setsid() fails in a process group's leader (a shell's job, started by
// hand): then the driver goes on in a child, which its first process waits
// for and whose exit status it passes on.
void lead_session()
{
    if (setsid() >= 0) {
        return;
    }
    if (errno != EPERM) {
        throw Broken{std::string{"cannot start a session: "} + std::strerror(errno)};
    }
    std::cout.flush();
    const pid_t child = fork();
    if (child < 0) {
        throw Broken{std::string{"cannot fork to start a session: "} + std::strerror(errno)};
    }
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : exit_failed);
    }
    if (setsid() < 0) {
        throw Broken{std::string{"cannot start a session: "} + std::strerror(errno)};
    }
}

} // namespace

struct Terminal::Native {
    Handle master;
    std::string slave_name;
    Handle callers_end; // the slave, as the caller's shell holds it: the session's terminal
    bool background{false};
    std::string screen;
    bool callers_line_shows{false};

    // Reads what the master has onto `text`, waiting at most `wait` for the
    // first byte; returns whether there was any.
    bool read(std::chrono::milliseconds wait, std::string &text) const
    {
        pollfd ready{master.get(), POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0 || (ready.revents & POLLIN) == 0) {
            return false;
        }
        constexpr std::size_t chunk = 4096;
        std::array<char, chunk> buffer{};
        const std::size_t got = read_some(master, buffer.data(), buffer.size());
        text.append(buffer.data(), got);
        return got > 0;
    }

    // Writes the caller's line and reads the master until it shows (or no
    // more comes): returns whether it did, with all read before it left in
    // `screen`. The driver's end, which no one else shares, waits for
    // nothing: output the program left stopped does not hold it up.
    bool write_callers_line()
    {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
        fcntl(callers_end.get(), F_SETFL, O_NONBLOCK);
        const bool written = write_all(callers_end, callers_line);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
        fcntl(callers_end.get(), F_SETFL, 0);
        constexpr std::chrono::milliseconds wait{1000};
        const std::string shown{callers_line.substr(0, callers_line.size() - 1)};
        while (written && screen.find(shown + "\r\n") == std::string::npos && read(wait, screen)) {
        }
        const std::size_t at = screen.find(shown + "\r\n");
        if (at == std::string::npos) {
            return false;
        }
        screen.erase(at);
        return true;
    }
};

Terminal::Terminal(bool own_state, bool background, std::optional<TerminalSize> size_given)
    : native_{std::make_unique<Native>()}
{
    native_->background = background;
    lead_session();
    // As a shell does: the driver, not its job, is stopped by neither
    // (the program starts with both at their defaults); and it outlives
    // the hangup that closing the terminal sends its session's leader.
    for (const int signal : {SIGTTOU, SIGTTIN, SIGHUP}) {
        std::signal(signal, SIG_IGN);
    }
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
    const int callers = native_->callers_end.get();
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl is variadic
    if (ioctl(callers, TIOCSCTTY, 0) != 0) {
        throw Broken{std::string{"cannot make the pseudo-terminal the session's: "} +
                     std::strerror(errno)};
    }
    termios settings{};
    tcgetattr(callers, &settings);
    winsize size = usual_size;
    if (own_state) {
        // As during a password prompt, on a terminal of the caller's settings.
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        settings.c_cc[VERASE] = own_erase;
        size = own_size;
    }
    if (size_given) {
        size = winsize{size_given->rows, size_given->columns, 0, 0};
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl is variadic
    if (tcsetattr(callers, TCSANOW, &settings) != 0 || ioctl(callers, TIOCSWINSZ, &size) != 0) {
        throw Broken{"cannot set up the pseudo-terminal"};
    }
    // The line typed is waiting once the terminal's end can read it; its
    // echo, where echo is on, is taken off the screen with the caller's
    // line, which shows as it does after the program.
    if (!write_all(native_->master, typed_ahead)) {
        throw Broken{"cannot type on the pseudo-terminal"};
    }
    constexpr std::chrono::milliseconds line_wait{1000};
    pollfd line{callers, POLLIN, 0};
    if (poll(&line, 1, static_cast<int>(line_wait.count())) <= 0) {
        throw Broken{"the line typed on the pseudo-terminal did not arrive"};
    }
    native_->callers_line_shows = native_->write_callers_line();
    native_->screen.clear();
}

Terminal::~Terminal() = default;

// Read and write, as a shell's terminal is; the session has it as its
// controlling terminal already.
Handle Terminal::input() { return open_slave(native_->slave_name); }
Handle Terminal::output() { return open_slave(native_->slave_name); }

Handle::Native Terminal::foreground_for_program() const
{
    return native_->background ? Handle::none : native_->callers_end.get();
}

void Terminal::job_gone()
{
    // From its foreground job, as a shell does; a background job that took
    // the terminal leaves it taken. The driver ignores SIGTTOU, so it may
    // from the background.
    if (!native_->background) {
        tcsetpgrp(native_->callers_end.get(), getpgrp());
    }
    native_->callers_line_shows = native_->write_callers_line();
}

std::string Terminal::screen() { return without_added_cr(native_->screen); }

Facts Terminal::facts() const
{
    const int fd = native_->callers_end.get();
    Facts facts;
    termios settings{};
    facts["settings"] =
        tcgetattr(fd, &settings) == 0 ? settings_of(settings) : std::strerror(errno);
    winsize size{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl is variadic
    facts["window size"] = ioctl(fd, TIOCGWINSZ, &size) == 0
                               ? std::to_string(size.ws_row) + " rows, " +
                                     std::to_string(size.ws_col) + " columns, " +
                                     std::to_string(size.ws_xpixel) + " x " +
                                     std::to_string(size.ws_ypixel) + " pixels"
                               : std::strerror(errno);
    // A foreground job's group has given it back by now.
    const pid_t foreground = tcgetpgrp(fd);
    facts["foreground process group"] = foreground == getpgrp()
                                            ? std::string{"the caller's"}
                                            : "another (" + std::to_string(foreground) + ")";
    const pid_t session = tcgetsid(fd);
    facts["session"] = session == getsid(0) ? "the caller's" : std::to_string(session);
    int exclusive = 0;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl is variadic
    if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) {
        facts["exclusive use"] = std::strerror(errno);
    } else {
        facts["exclusive use"] = exclusive != 0 ? "on" : "off";
    }
    // Complete lines waiting to be read, without reading them.
    int waiting = 0;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl is variadic
    ioctl(fd, FIONREAD, &waiting);
    facts["bytes typed and waiting"] = std::to_string(waiting);
    facts["a line the caller writes"] = native_->callers_line_shows ? "shows" : "does not show";
    return facts;
}

} // namespace run_case
