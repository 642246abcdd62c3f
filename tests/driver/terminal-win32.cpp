// run_case's console: the driver's own, which a case gives the program.

#include "errors.hpp"
#include "terminal.hpp"

#include "text-win32.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <string>
#include <vector>

namespace run_case {

namespace {

// The console control events (Ctrl+C, Ctrl+Break) that reached the driver:
// Windows sends one to every process of a console, so one that the program
// sent would end its caller's shell and the other commands on it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): a handler has no context
std::atomic<int> control_events{0};

BOOL WINAPI count_control_event(DWORD /*event*/)
{
    ++control_events;
    return TRUE;
}

// The console, for the program or the driver's own use, or a Skip that says
// why there is none. A console is what a Windows program started from a
// Command Prompt has; under Wine, a process has one only when Wine runs on a
// terminal.
Handle open_console(const wchar_t *name)
{
    Handle console{CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr)};
    DWORD mode = 0;
    if (!console.is_open() || GetConsoleMode(console.get(), &mode) == 0) {
        throw Skip{"the driver has no console to give the program (under Wine, a process has one "
                   "only when Wine runs on a terminal: tests/on_terminal.sh gives it one)"};
    }
    return console;
}

CONSOLE_SCREEN_BUFFER_INFO screen_info(const Handle &screen)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(screen.get(), &info) == 0) {
        throw Broken{"cannot read the console's screen"};
    }
    return info;
}

// The screen's rows from `top` down to the cursor, each as its characters
// and their attributes.
struct Row {
    std::wstring cells;
    std::vector<WORD> attributes;
};
std::vector<Row> rows_from(const Handle &screen, SHORT top)
{
    const CONSOLE_SCREEN_BUFFER_INFO info = screen_info(screen);
    const auto width = static_cast<DWORD>(info.dwSize.X);
    std::vector<Row> rows;
    for (SHORT row = top; row <= info.dwCursorPosition.Y; ++row) {
        Row read{std::wstring(width, L' '), std::vector<WORD>(width, 0)};
        DWORD got = 0;
        ReadConsoleOutputCharacterW(screen.get(), read.cells.data(), width, COORD{0, row}, &got);
        ReadConsoleOutputAttribute(screen.get(), read.attributes.data(), width, COORD{0, row},
                                   &got);
        rows.push_back(std::move(read));
    }
    return rows;
}

} // namespace

struct Terminal::Native {
    Handle input; // the driver's own handles to the console
    Handle output;
    Handle screen; // the driver's own handle to the screen the program writes to
    SHORT top{0};  // the cursor's row before the program ran
    DWORD typed{0};
    DWORD waiting_before{0};
};

Terminal::Terminal() : native_{std::make_unique<Native>()}
{
    // The driver outlives a console control event, and counts it.
    SetConsoleCtrlHandler(&count_control_event, TRUE);
    native_->input = open_console(L"CONIN$");
    native_->output = open_console(L"CONOUT$");
    // A key press and release a character.
    std::vector<INPUT_RECORD> keys;
    for (const char c : typed_ahead) {
        KEY_EVENT_RECORD key{};
        key.wRepeatCount = 1;
        key.wVirtualKeyCode = c == '\n' ? VK_RETURN : 0;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): the record is Windows' union
        key.uChar.UnicodeChar = c == '\n' ? L'\r' : static_cast<wchar_t>(c);
        for (const BOOL down : {TRUE, FALSE}) {
            key.bKeyDown = down;
            INPUT_RECORD record{};
            record.EventType = KEY_EVENT;
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): the record is Windows' union
            record.Event.KeyEvent = key;
            keys.push_back(record);
        }
    }
    WriteConsoleInputW(native_->input.get(), keys.data(), static_cast<DWORD>(keys.size()),
                       &native_->typed);
    GetNumberOfConsoleInputEvents(native_->input.get(), &native_->waiting_before);
}

Terminal::~Terminal()
{
    // The keys the driver typed, where they still lead the console's input,
    // go: the console is the caller's.
    DWORD waiting = 0;
    if (native_->typed > 0 && GetNumberOfConsoleInputEvents(native_->input.get(), &waiting) != 0 &&
        waiting == native_->waiting_before) {
        std::vector<INPUT_RECORD> keys(native_->typed);
        DWORD read = 0;
        ReadConsoleInputW(native_->input.get(), keys.data(), native_->typed, &read);
    }
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): a member on Linux
Handle Terminal::input() { return open_console(L"CONIN$"); }

Handle Terminal::output()
{
    Handle output = open_console(L"CONOUT$");
    native_->screen = duplicate(output);
    native_->top = screen_info(native_->screen).dwCursorPosition.Y;
    return output;
}

// The console's writes are done when they return: the screen is as the
// program and its caller left it.
std::string Terminal::screen(std::string_view /*last*/)
{
    // A line a row with its trailing blanks left out, and CR LF after each
    // but the cursor's.
    std::string text;
    const std::vector<Row> rows = rows_from(native_->screen, native_->top);
    for (std::size_t row = 0; row < rows.size(); ++row) {
        std::wstring cells = rows[row].cells;
        cells.erase(cells.find_last_not_of(L' ') + 1);
        text += narrowed(cells) + (row + 1 < rows.size() ? "\r\n" : "");
    }
    return text;
}

Facts Terminal::facts() const
{
    Facts facts;
    facts["input code page"] = std::to_string(GetConsoleCP());
    facts["output code page"] = std::to_string(GetConsoleOutputCP());
    DWORD mode = 0;
    GetConsoleMode(native_->input.get(), &mode);
    facts["input mode"] = std::to_string(mode);
    GetConsoleMode(native_->output.get(), &mode);
    facts["output mode"] = std::to_string(mode);
    std::array<wchar_t, MAX_PATH> title{};
    const DWORD size = GetConsoleTitleW(title.data(), static_cast<DWORD>(title.size()));
    facts["title"] = narrowed(std::wstring{title.data(), size});
    DWORD waiting = 0;
    GetNumberOfConsoleInputEvents(native_->input.get(), &waiting);
    facts["input events typed and waiting"] = std::to_string(waiting);
    facts["control events sent"] = std::to_string(control_events);
    if (native_->screen.is_open()) {
        // Every cell written since the program started is in the colours
        // the screen had before.
        std::set<WORD> colours;
        for (const Row &row : rows_from(native_->screen, native_->top)) {
            colours.insert(row.attributes.begin(), row.attributes.end());
        }
        std::string listed;
        for (const WORD colour : colours) {
            listed += (listed.empty() ? "" : " ") + std::to_string(colour);
        }
        facts["colours of the text written"] = listed;
    }
    return facts;
}

} // namespace run_case
