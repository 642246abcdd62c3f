// run_case's console: the driver's own, which a case gives the program.
//
// Wine's console was measured to keep and report each setting that a
// program can change through it (code pages, modes, title, colours, screen
// buffer, cursor); it reports no colour table or font (zeros), has no
// command history or selection calls, and delivers Ctrl+C but not
// Ctrl+Break, so under Wine only a program that sends the first is caught.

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
#include <optional>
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

std::string hex(unsigned long value)
{
    constexpr std::string_view digits{"0123456789abcdef"};
    std::string text(1, digits[value % digits.size()]);
    for (value /= digits.size(); value != 0; value /= digits.size()) {
        text.insert(text.begin(), digits[value % digits.size()]);
    }
    return "0x" + text;
}

std::string coordinates(COORD where)
{
    return std::to_string(where.X) + ", " + std::to_string(where.Y);
}

// The input events waiting in the console, each as the console reports it.
std::string waiting_input(const Handle &input)
{
    DWORD count = 0;
    GetNumberOfConsoleInputEvents(input.get(), &count);
    std::vector<INPUT_RECORD> records(std::max<DWORD>(count, 1));
    DWORD got = 0;
    PeekConsoleInputW(input.get(), records.data(), static_cast<DWORD>(records.size()), &got);
    std::string text = std::to_string(got) + " events:";
    for (DWORD i = 0; i < got; ++i) {
        const INPUT_RECORD &record = records[i];
        text += " [type " + std::to_string(record.EventType);
        if (record.EventType == KEY_EVENT) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): the record is Windows' union
            const KEY_EVENT_RECORD &key = record.Event.KeyEvent;
            text += std::string{key.bKeyDown != 0 ? " down" : " up"} + " repeat " +
                    std::to_string(key.wRepeatCount) + " key " +
                    std::to_string(key.wVirtualKeyCode) + " scan " +
                    std::to_string(key.wVirtualScanCode) + " char " +
                    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): Windows' union
                    std::to_string(key.uChar.UnicodeChar) + " state " + hex(key.dwControlKeyState);
        }
        text += "]";
    }
    return text;
}

// Gives every cell of the screen buffer `attributes`, as cmd's `color` does.
void fill_attributes(const Handle &output, WORD attributes) noexcept
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(output.get(), &info);
    DWORD filled = 0;
    FillConsoleOutputAttribute(output.get(), attributes,
                               static_cast<DWORD>(info.dwSize.X) *
                                   static_cast<DWORD>(info.dwSize.Y),
                               COORD{0, 0}, &filled);
}

// What a console of the caller's own state was before the driver set it,
// to give back.
struct GivenBack {
    UINT input_code_page{0};
    UINT output_code_page{0};
    DWORD input_mode{0};
    WORD attributes{0};
    std::wstring title;
};

} // namespace

struct Terminal::Native {
    Handle input; // the driver's own handles to the console
    Handle output;
    Handle screen; // the driver's own handle to the screen the program writes to
    SHORT top{0};  // the cursor's row before the program ran
    DWORD typed{0};
    std::string waiting_before;
    std::optional<GivenBack> own_state;

    // Echo off, as during a password prompt, and code pages, colours over
    // the whole screen and a title of the caller's own.
    void set_own_state()
    {
        constexpr UINT own_code_page = 850;
        constexpr WORD own_attributes = FOREGROUND_RED | FOREGROUND_GREEN | BACKGROUND_BLUE;
        GivenBack was;
        was.input_code_page = GetConsoleCP();
        was.output_code_page = GetConsoleOutputCP();
        GetConsoleMode(input.get(), &was.input_mode);
        was.attributes = screen_info(output).wAttributes;
        std::array<wchar_t, MAX_PATH> title{};
        was.title.assign(title.data(),
                         GetConsoleTitleW(title.data(), static_cast<DWORD>(title.size())));
        own_state = was;
        if (SetConsoleCP(own_code_page) == 0 || SetConsoleOutputCP(own_code_page) == 0 ||
            SetConsoleMode(input.get(), was.input_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) ==
                0 ||
            SetConsoleTextAttribute(output.get(), own_attributes) == 0 ||
            SetConsoleTitleW(L"the caller's own title") == 0) {
            throw Broken{error_text("cannot set up the console")};
        }
        fill_attributes(output, own_attributes);
    }
};

Terminal::Terminal(bool own_state, bool background, std::optional<TerminalSize> size)
    : native_{std::make_unique<Native>()}
{
    if (background) {
        throw Skip{"a Windows console has no job control: no program runs as a background job "
                   "of it (start /b shares the console as a foreground program does)"};
    }
    // The driver outlives a console control event, and counts it.
    SetConsoleCtrlHandler(&count_control_event, TRUE);
    native_->input = open_console(L"CONIN$");
    native_->output = open_console(L"CONOUT$");
    // Under Wine the console is the terminal's size, which on_terminal.sh
    // sets as the case asks; a console of another size cannot show the
    // case's.
    if (size) {
        const SMALL_RECT window = screen_info(native_->output).srWindow;
        const int columns = window.Right - window.Left + 1;
        const int rows = window.Bottom - window.Top + 1;
        if (columns != size->columns || rows != size->rows) {
            throw Skip{"the console is " + std::to_string(columns) + " by " + std::to_string(rows) +
                       ", not the " + std::to_string(size->columns) + " by " +
                       std::to_string(size->rows) + " that the case asks for"};
        }
    }
    if (own_state) {
        native_->set_own_state();
    }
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
    native_->waiting_before = waiting_input(native_->input);
}

Terminal::~Terminal()
{
    // The keys the driver typed, where they still lead the console's input,
    // go, and a state of the caller's own is given back: the console is the
    // caller's.
    if (native_->typed > 0 && waiting_input(native_->input) == native_->waiting_before) {
        std::vector<INPUT_RECORD> keys(native_->typed);
        DWORD read = 0;
        ReadConsoleInputW(native_->input.get(), keys.data(), native_->typed, &read);
    }
    if (const std::optional<GivenBack> &was = native_->own_state; was) {
        SetConsoleCP(was->input_code_page);
        SetConsoleOutputCP(was->output_code_page);
        SetConsoleMode(native_->input.get(), was->input_mode);
        SetConsoleTextAttribute(native_->output.get(), was->attributes);
        fill_attributes(native_->output, was->attributes);
        SetConsoleTitleW(was->title.c_str());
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

// A console has no foreground job to give, nor to take back.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static): a member on Linux
Handle::Native Terminal::foreground_for_program() const { return Handle::none; }
// NOLINTNEXTLINE(readability-convert-member-functions-to-static): a member on Linux
void Terminal::job_gone() {}

std::string Terminal::screen()
{
    // A line a row with its trailing blanks left out, and CR LF after each
    // but the cursor's. A row written to its last cell goes on in the next:
    // the console wrapped a line longer than its width there (no line of
    // the report is exactly as long as a row of the sizes the cases give).
    std::string text;
    const std::vector<Row> rows = rows_from(native_->screen, native_->top);
    for (std::size_t row = 0; row < rows.size(); ++row) {
        std::wstring cells = rows[row].cells;
        const bool wrapped = !cells.empty() && cells.back() != L' ' && row + 1 < rows.size();
        cells.erase(cells.find_last_not_of(L' ') + 1);
        text += narrowed(cells) + (wrapped || row + 1 == rows.size() ? "" : "\r\n");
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
    facts["input mode"] = hex(mode);
    GetConsoleMode(native_->output.get(), &mode);
    facts["output mode"] = hex(mode);
    std::array<wchar_t, MAX_PATH> title{};
    const DWORD size = GetConsoleTitleW(title.data(), static_cast<DWORD>(title.size()));
    facts["title"] = narrowed(std::wstring{title.data(), size});
    CONSOLE_SCREEN_BUFFER_INFOEX info{};
    info.cbSize = sizeof info;
    if (GetConsoleScreenBufferInfoEx(native_->output.get(), &info) != 0) {
        facts["text attributes"] = hex(info.wAttributes);
        facts["popup attributes"] = hex(info.wPopupAttributes);
        facts["screen buffer size"] = coordinates(info.dwSize);
        facts["window"] = coordinates({info.srWindow.Left, info.srWindow.Top}) + " to " +
                          coordinates({info.srWindow.Right, info.srWindow.Bottom});
        facts["largest window"] = coordinates(info.dwMaximumWindowSize);
        facts["full screen"] = std::to_string(info.bFullscreenSupported);
        std::string colours;
        for (const COLORREF colour : info.ColorTable) {
            colours += " " + hex(colour);
        }
        facts["colour table"] = colours;
        // Where the program writes on the console, its cursor moves down
        // with the lines, which the screen's text shows; it must end at the
        // column where it stood. Where nothing is written there, it must
        // not move.
        facts["cursor column"] = std::to_string(info.dwCursorPosition.X);
        if (!native_->screen.is_open()) {
            facts["cursor position"] = coordinates(info.dwCursorPosition);
        }
    }
    CONSOLE_CURSOR_INFO cursor{};
    GetConsoleCursorInfo(native_->output.get(), &cursor);
    facts["cursor"] =
        "size " + std::to_string(cursor.dwSize) + (cursor.bVisible != 0 ? ", visible" : ", hidden");
    CONSOLE_FONT_INFOEX font{};
    font.cbSize = sizeof font;
    GetCurrentConsoleFontEx(native_->output.get(), FALSE, &font);
    facts["font"] = std::to_string(font.nFont) + ", " + coordinates(font.dwFontSize) + ", family " +
                    std::to_string(font.FontFamily) + ", weight " +
                    std::to_string(font.FontWeight) + ", \"" +
                    narrowed(std::wstring(&font.FaceName[0])) + "\"";
    DWORD display = 0;
    GetConsoleDisplayMode(&display);
    facts["display mode"] = hex(display);
    facts["input events typed and waiting"] = waiting_input(native_->input);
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
