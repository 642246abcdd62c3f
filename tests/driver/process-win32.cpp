// run_case's Windows primitives: handles, anonymous and message pipes, the
// driver's console, and the program started with CreateProcessW in a job
// object of its own.

#include "run_case.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace run_case {

// INVALID_HANDLE_VALUE, which some calls return for none, is taken as none.
bool HandleTraits::is_none(HANDLE native)
{
    return native == nullptr || native == INVALID_HANDLE_VALUE;
}
void HandleTraits::close(HANDLE native) { CloseHandle(native); }

namespace {

std::string narrowed(const std::wstring &text)
{
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                        nullptr, nullptr);
    return narrow;
}

std::wstring widened(const std::string &text)
{
    if (text.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// One argument quoted so that the C runtime's parser gives it back as it is.
std::wstring quoted(const std::wstring &argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring out{L"\""};
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// The handles the program is to get are inheritable, the driver's own ends
// are not: the program inherits every inheritable handle.
SECURITY_ATTRIBUTES inheritable()
{
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = TRUE;
    return attributes;
}

Handle create_file(const fs::path &path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES attributes = inheritable();
    Handle file{CreateFileW(path.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!file.is_open()) {
        throw Broken{"cannot open " + path.string() + " (error " + std::to_string(GetLastError()) +
                     ")"};
    }
    return file;
}

std::string error_text(std::string_view what)
{
    return std::string{what} + " (error " + std::to_string(GetLastError()) + ")";
}

std::vector<wchar_t> environment_block(const Setup &setup)
{
    std::vector<wchar_t> block;
    for (const std::string &entry : environment(setup)) {
        const std::wstring wide = widened(entry);
        block.insert(block.end(), wide.begin(), wide.end());
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// The C runtime's descriptors that a program inherits, as its spawn passes
// them in STARTUPINFO's lpReserved2: their count, a flag byte each, then a
// HANDLE each, unaligned. 0 to 2 are left to the standard handles; 3 is the
// inherited file, open (FOPEN). Empty where there is none.
std::vector<BYTE> runtime_descriptors(const Handle &inherited)
{
    if (!inherited.is_open()) {
        return {};
    }
    constexpr int count = 4;
    constexpr BYTE open_flag = 0x01; // FOPEN
    std::vector<BYTE> block(sizeof(int) + count * (1 + sizeof(HANDLE)), 0);
    std::memcpy(block.data(), &count, sizeof count);
    block[sizeof(int) + count - 1] = open_flag;
    for (int fd = 0; fd < count; ++fd) {
        const HANDLE handle = fd == count - 1 ? inherited.get() : INVALID_HANDLE_VALUE;
        std::memcpy(&block[sizeof(int) + count + static_cast<std::size_t>(fd) * sizeof(HANDLE)],
                    &handle, sizeof handle);
    }
    return block;
}

// The driver's console, for the program or the driver's own use, or a Skip
// that says why there is none. A console is what a Windows program started
// from a Command Prompt has; under Wine, a process has one only when Wine
// runs on a terminal.
Handle open_console(const wchar_t *name, bool for_program)
{
    SECURITY_ATTRIBUTES attributes = inheritable();
    attributes.bInheritHandle = for_program ? TRUE : FALSE;
    Handle console{CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING, 0,
                               nullptr)};
    DWORD mode = 0;
    if (!console.is_open() || GetConsoleMode(console.get(), &mode) == 0) {
        throw Skip{"the driver has no console to give the program (under Wine, a process has one "
                   "only when Wine runs on a terminal: tests/on_terminal.sh gives it one)"};
    }
    return console;
}

// What the console's screen shows from the cursor's row `before` the program
// ran down to its cursor now, a line a row with its trailing blanks left out
// and CR LF after it; and a failure where a cell is not in the colours the
// screen had before.
std::string screen_text(const Handle &screen, const CONSOLE_SCREEN_BUFFER_INFO &before,
                        std::string &failure)
{
    const SHORT top = before.dwCursorPosition.Y;
    const WORD colours = before.wAttributes;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(screen.get(), &info) == 0) {
        throw Broken{"cannot read the console's screen"};
    }
    std::string text;
    const auto width = static_cast<DWORD>(info.dwSize.X);
    for (SHORT row = top; row <= info.dwCursorPosition.Y; ++row) {
        std::wstring cells(width, L' ');
        std::vector<WORD> attributes(width, 0);
        DWORD got = 0;
        ReadConsoleOutputCharacterW(screen.get(), cells.data(), width, COORD{0, row}, &got);
        ReadConsoleOutputAttribute(screen.get(), attributes.data(), width, COORD{0, row}, &got);
        if (std::any_of(attributes.begin(), attributes.end(),
                        [colours](WORD attribute) { return attribute != colours; })) {
            failure = "the program changed the console's colours\n";
        }
        cells.erase(cells.find_last_not_of(L' ') + 1);
        if (row < info.dwCursorPosition.Y) {
            text += narrowed(cells) + "\r\n";
        } else {
            text += narrowed(cells);
        }
    }
    return text;
}

} // namespace

Handle open_null(Direction direction)
{
    return create_file("NUL", direction == Direction::to_program ? GENERIC_READ : GENERIC_WRITE,
                       OPEN_EXISTING);
}

Handle open_file(const fs::path &path, Direction direction)
{
    return direction == Direction::to_program ? create_file(path, GENERIC_READ, OPEN_EXISTING)
                                              : create_file(path, GENERIC_WRITE, CREATE_ALWAYS);
}

Pipe make_pipe(Direction direction)
{
    SECURITY_ATTRIBUTES attributes = inheritable();
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (CreatePipe(&read_end, &write_end, &attributes, 0) == 0) {
        throw Broken{error_text("cannot make a pipe")};
    }
    Handle reader{read_end};
    Handle writer{write_end};
    if (direction == Direction::to_program) {
        SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
        return {std::move(reader), std::move(writer)};
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    return {std::move(writer), std::move(reader)};
}

Handle open_at_end(const fs::path &path, bool appending)
{
    Handle file = create_file(path, appending ? FILE_APPEND_DATA : GENERIC_WRITE, OPEN_EXISTING);
    SetFilePointerEx(file.get(), LARGE_INTEGER{}, nullptr, FILE_END);
    return file;
}

Handle open_inherited(const fs::path &path)
{
    return create_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
}

void make_read_only(const fs::path & /*folder*/)
{
    throw Skip{"on Windows a folder is closed to writes by its access control list, which the "
               "driver does not set; the folder's own time, which every case checks, shows a "
               "file made and removed there"};
}

Handle duplicate(const Handle &handle)
{
    HANDLE copy = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), handle.get(), GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS) == 0) {
        throw Broken{error_text("cannot duplicate a handle")};
    }
    return Handle{copy};
}

std::string shared_state(const Handle &handle)
{
    // A pipe's wait mode belongs to the file object that the handles share:
    // PIPE_NOWAIT makes the next writer's write fail where it would wait.
    DWORD state = 0;
    if (GetFileType(handle.get()) == FILE_TYPE_PIPE &&
        GetNamedPipeHandleStateW(handle.get(), &state, nullptr, nullptr, nullptr, nullptr, 0) !=
            0) {
        return (state & PIPE_NOWAIT) != 0 ? "a pipe in no-wait mode" : "a pipe in wait mode";
    }
    return "";
}

std::optional<std::uintmax_t> offset_of(const Handle &handle)
{
    LARGE_INTEGER offset{};
    if (GetFileType(handle.get()) != FILE_TYPE_DISK ||
        SetFilePointerEx(handle.get(), LARGE_INTEGER{}, &offset, FILE_CURRENT) == 0) {
        return std::nullopt;
    }
    return static_cast<std::uintmax_t>(offset.QuadPart);
}

bool can_lock(const fs::path &path)
{
    // Windows ends a process's locks with it; this says so every run.
    const Handle file = create_file(path, GENERIC_READ, OPEN_EXISTING);
    OVERLAPPED whole{};
    if (LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole) == 0) {
        return false;
    }
    UnlockFileEx(file.get(), 0, MAXDWORD, MAXDWORD, &whole);
    return true;
}

Handle open_full_device() { throw Skip{"Windows has no /dev/full"}; }

Pipe make_socket_pair(Direction /*direction*/)
{
    throw Skip{"Windows has no socketpair, and a Winsock socket serves as a C runtime's standard "
               "handle only when made without overlapped I/O, which the driver does not build"};
}

Pipe make_message_pipe()
{
    // Message mode, and a buffer of one byte: a write completes only once
    // the driver has read it, so the driver sees every write whole and
    // decides whether it succeeds.
    constexpr DWORD buffer_size = 1;
    static unsigned serial = 0;
    const std::wstring name = L"\\\\.\\pipe\\run_case-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(++serial);
    Handle reader{CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        buffer_size, buffer_size, 0, nullptr)};
    if (!reader.is_open()) {
        throw Broken{error_text("cannot make a named pipe")};
    }
    SECURITY_ATTRIBUTES attributes = inheritable();
    Handle writer{
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, OPEN_EXISTING, 0, nullptr)};
    if (!writer.is_open()) {
        throw Broken{error_text("cannot open the named pipe")};
    }
    // Windows calls the size a suggestion: rely on it only as it reads back.
    DWORD in_size = 0;
    if (GetNamedPipeInfo(reader.get(), nullptr, nullptr, &in_size, nullptr) == 0 ||
        in_size != buffer_size) {
        throw Skip{"this system gives the pipe a buffer of " + std::to_string(in_size) +
                   " bytes where 1 was asked for, so the driver cannot hold a write back"};
    }
    return {std::move(writer), std::move(reader)};
}

LimitedOutput make_limited_output(const fs::path & /*file*/, std::uintmax_t /*bytes*/)
{
    // Windows has no file size limit for one process: the driver takes the
    // allowed writes from the message pipe and then closes it.
    Pipe pipe = make_message_pipe();
    return {std::move(pipe.program_end), std::move(pipe.driver_end), 0};
}

std::size_t read_some(const Handle &handle, char *buffer, std::size_t size)
{
    DWORD got = 0;
    if (ReadFile(handle.get(), buffer, static_cast<DWORD>(size), &got, nullptr) == 0) {
        return 0;
    }
    return got;
}

bool write_all(const Handle &handle, std::string_view text)
{
    while (!text.empty()) {
        DWORD put = 0;
        if (WriteFile(handle.get(), text.data(), static_cast<DWORD>(text.size()), &put, nullptr) ==
                0 ||
            put == 0) {
            return false;
        }
        text.remove_prefix(put);
    }
    return true;
}

Waiting peek_message(const Handle &pipe)
{
    DWORD available = 0;
    DWORD message = 0;
    if (PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, &message) == 0) {
        return {};
    }
    return {true, available > 0 ? message : 0};
}

void sleep_briefly() { Sleep(1); }

// ---- the console --------------------------------------------------------------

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

} // namespace

// What of a console outlives a program that uses it.
struct ConsoleState {
    UINT input_code_page{0};
    UINT output_code_page{0};
    DWORD input_mode{0};
    DWORD output_mode{0};
    std::wstring title;
    DWORD waiting_events{0};

    [[nodiscard]] std::string differences(const ConsoleState &after) const
    {
        std::string text;
        const auto compare = [&text](std::string_view what, auto before_value, auto after_value) {
            if (before_value != after_value) {
                text += "the program left the console's " + std::string{what} +
                        " changed: " + std::to_string(before_value) + " before, " +
                        std::to_string(after_value) + " after\n";
            }
        };
        compare("input code page", input_code_page, after.input_code_page);
        compare("output code page", output_code_page, after.output_code_page);
        compare("input mode", input_mode, after.input_mode);
        compare("output mode", output_mode, after.output_mode);
        if (title != after.title) {
            text += "the program left the console's title changed: \"" + narrowed(title) +
                    "\" before, \"" + narrowed(after.title) + "\" after\n";
        }
        if (waiting_events != after.waiting_events) {
            text += "the keys typed before the program started are not waiting in the console "
                    "any more: " +
                    std::to_string(waiting_events) + " input events before, " +
                    std::to_string(after.waiting_events) + " after\n";
        }
        return text;
    }
};

struct Terminal::Native {
    Handle input; // the driver's own handles to the console
    Handle output;
    Handle screen; // the driver's own handle to the screen the program writes to
    CONSOLE_SCREEN_BUFFER_INFO before{};
    ConsoleState state;
    DWORD typed{0};

    [[nodiscard]] ConsoleState read_state() const
    {
        ConsoleState now;
        now.input_code_page = GetConsoleCP();
        now.output_code_page = GetConsoleOutputCP();
        GetConsoleMode(input.get(), &now.input_mode);
        GetConsoleMode(output.get(), &now.output_mode);
        std::array<wchar_t, MAX_PATH> title{};
        const DWORD size = GetConsoleTitleW(title.data(), static_cast<DWORD>(title.size()));
        now.title.assign(title.data(), size);
        GetNumberOfConsoleInputEvents(input.get(), &now.waiting_events);
        return now;
    }
};

Terminal::Terminal() : native_{std::make_unique<Native>()}
{
    native_->input = open_console(L"CONIN$", false);
    native_->output = open_console(L"CONOUT$", false);
    // A line typed before the program started, which it must leave unread:
    // a key press and release a character.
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
    native_->state = native_->read_state();
}

Terminal::~Terminal()
{
    // The keys the driver typed, where they still lead the console's input,
    // go: the console is the caller's.
    DWORD waiting = 0;
    if (native_->typed > 0 && GetNumberOfConsoleInputEvents(native_->input.get(), &waiting) != 0 &&
        waiting == native_->state.waiting_events) {
        std::vector<INPUT_RECORD> keys(native_->typed);
        DWORD read = 0;
        ReadConsoleInputW(native_->input.get(), keys.data(), native_->typed, &read);
    }
}

Handle Terminal::open_for(Direction direction)
{
    if (direction == Direction::to_program) {
        return open_console(L"CONIN$", true);
    }
    Handle output = open_console(L"CONOUT$", true);
    native_->screen = duplicate(output);
    if (GetConsoleScreenBufferInfo(native_->screen.get(), &native_->before) == 0) {
        throw Broken{"cannot read the console's screen"};
    }
    return output;
}

// The screen is read once the program has gone.
void Terminal::watch() {}

void Terminal::program_gone() {}

std::string Terminal::written(std::string &failure)
{
    return screen_text(native_->screen, native_->before, failure);
}

std::string Terminal::changes()
{
    std::string changes = native_->state.differences(native_->read_state());
    if (control_events > 0) {
        changes += "the program sent its console a control event (Ctrl+C or Ctrl+Break), which "
                   "every process on the console gets: it would end its caller's shell\n";
    }
    return changes;
}

// ---- the program's process ------------------------------------------------------

struct Process::Native {
    Handle process;
    Handle job;
    DWORD id{0};
};

Process::Process(const Setup &setup, const Streams &streams, bool console,
                 std::uintmax_t /*file_limit*/)
    : native_{std::make_unique<Native>()}
{
    if (setup.ignore_sigpipe) {
        throw Skip{"Windows has no SIGPIPE"};
    }
    if (setup.shared_group) {
        throw Skip{"Windows has no process groups to share; what a program can end of its "
                   "caller's is what shares its console, which a console control event reaches: "
                   "the console cases check that"};
    }
    // The command line's first word is what the C runtime gives as argv[0].
    std::wstring command_line =
        quoted(widened(setup.argv0.empty() ? setup.command.front() : setup.argv0));
    for (auto argument = std::next(setup.command.begin()); argument != setup.command.end();
         ++argument) {
        command_line += L" " + quoted(widened(*argument));
    }
    std::vector<wchar_t> environment = environment_block(setup);
    native_->job = Handle{CreateJobObjectW(nullptr, nullptr)};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!native_->job.is_open() ||
        SetInformationJobObject(native_->job.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof limits) == 0) {
        throw Broken{error_text("cannot make a job object")};
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = streams.in.get();
    startup.hStdOutput = streams.out.get();
    startup.hStdError = streams.err.get();
    std::vector<BYTE> descriptors = runtime_descriptors(streams.inherited);
    if (!descriptors.empty()) {
        startup.cbReserved2 = static_cast<WORD>(descriptors.size());
        startup.lpReserved2 = descriptors.data();
    }
    PROCESS_INFORMATION process{};
    const std::wstring program = fs::path{setup.command.front()}.make_preferred().wstring();
    const std::wstring folder = setup.folders.run.wstring();
    // No console but where the case gives the program the driver's: the
    // handles above are its only standard streams, and a null one stays
    // null. Suspended until it is in the job.
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                        (console ? 0 : static_cast<DWORD>(DETACHED_PROCESS));
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                       environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup,
                       &process) == 0) {
        throw Broken{error_text("cannot start " + setup.command.front())};
    }
    native_->process = Handle{process.hProcess};
    native_->id = process.dwProcessId;
    const Handle thread{process.hThread};
    if (AssignProcessToJobObject(native_->job.get(), process.hProcess) == 0) {
        TerminateProcess(process.hProcess, 1);
        throw Broken{error_text("cannot put the program in a job object")};
    }
    ResumeThread(thread.get());
}

Process::~Process() { end_all(); }

bool Process::has_ended() const
{
    return WaitForSingleObject(native_->process.get(), 0) == WAIT_OBJECT_0;
}

bool Process::wait_until(std::chrono::steady_clock::time_point deadline) const
{
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return WaitForSingleObject(native_->process.get(),
                               static_cast<DWORD>(std::max<long long>(remaining.count(), 0))) !=
           WAIT_TIMEOUT;
}

std::string Process::others_running() const
{
    constexpr std::size_t most = 64;
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        std::array<ULONG_PTR, most> more;
    } ids{};
    if (QueryInformationJobObject(native_->job.get(), JobObjectBasicProcessIdList, &ids, sizeof ids,
                                  nullptr) == 0) {
        return {};
    }
    std::string others;
    const ULONG_PTR *const first = &ids.list.ProcessIdList[0];
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): the list is Windows'
    for (const ULONG_PTR *id = first; id != first + ids.list.NumberOfProcessIdsInList; ++id) {
        if (*id != native_->id) {
            others += " " + std::to_string(*id);
        }
    }
    return others;
}

void Process::end_all()
{
    if (native_->job.is_open()) {
        TerminateJobObject(native_->job.get(), 1);
    }
    if (native_->process.is_open()) {
        WaitForSingleObject(native_->process.get(), INFINITE);
    }
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): a member on POSIX
std::string Process::others_ended() const { return {}; }

std::string Process::result() const
{
    DWORD status = 0;
    GetExitCodeProcess(native_->process.get(), &status);
    return "exit " + std::to_string(status);
}

// ---- threads ----------------------------------------------------------------------

struct JoiningThread::Native {
    HANDLE handle{nullptr};
    static DWORD WINAPI start(LPVOID self)
    {
        static_cast<JoiningThread *>(self)->run_job();
        return 0;
    }
};

JoiningThread::JoiningThread(std::function<void()> job)
    : job_{std::move(job)}, native_{std::make_unique<Native>()}
{
    native_->handle = CreateThread(nullptr, 0, &Native::start, this, 0, nullptr);
    if (native_->handle == nullptr) {
        throw Broken{"cannot start a thread"};
    }
}

JoiningThread::~JoiningThread() { wait(); }

void JoiningThread::wait()
{
    if (native_->handle != nullptr) {
        WaitForSingleObject(native_->handle, INFINITE);
        CloseHandle(native_->handle);
        native_->handle = nullptr;
    }
}

// ---- the driver's process and environment ------------------------------------------

// A Windows process has no SIGPIPE, and its standard handles may be null;
// the driver outlives a console control event, and counts it.
void prepare_driver() { SetConsoleCtrlHandler(&count_control_event, TRUE); }

std::vector<std::string> driver_environment()
{
    std::vector<std::string> entries;
    if (const LPWCH strings = GetEnvironmentStringsW(); strings != nullptr) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): the block is Windows'
        for (const wchar_t *entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            entries.push_back(narrowed(entry));
        }
        FreeEnvironmentStringsW(strings);
    }
    return entries;
}

const std::vector<std::string> &kept_variables()
{
    // Under Wine a Windows program needs its prefix, and the folder of the
    // server's socket (TMPDIR, Wine's own, not the program's), or it would
    // start a server of its own outside the build tree.
    static const std::vector<std::string> names{"TMPDIR", "WINEDEBUG", "WINEDLLOVERRIDES",
                                                "WINEPREFIX"};
    return names;
}

std::vector<std::string> fixed_variables(const Folders &folders)
{
    std::array<wchar_t, MAX_PATH> buffer{};
    const UINT size = GetSystemWindowsDirectoryW(buffer.data(), MAX_PATH);
    const std::string windows = narrowed(std::wstring{buffer.data(), size});
    return {"SystemRoot=" + windows,
            "windir=" + windows,
            "PATH=" + windows + "\\system32;" + windows,
            "ComSpec=" + windows + "\\system32\\cmd.exe",
            "PATHEXT=.COM;.EXE;.BAT;.CMD",
            "HOME=" + folders.home.string(),
            "USERPROFILE=" + folders.home.string(),
            "TEMP=" + folders.tmp.string(),
            "TMP=" + folders.tmp.string(),
            "APPDATA=" + folders.appdata.string(),
            "LOCALAPPDATA=" + folders.localappdata.string()};
}

bool names_ignore_case() { return true; }

std::string modified_time(const fs::path &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(path.wstring().c_str(), GetFileExInfoStandard, &data) == 0) {
        throw Broken{error_text("cannot read the time of " + path.string())};
    }
    // In 100 ns steps.
    return std::to_string(data.ftLastWriteTime.dwHighDateTime) + "." +
           std::to_string(data.ftLastWriteTime.dwLowDateTime);
}

std::vector<SharedFolder> shared_folders()
{
    std::vector<SharedFolder> folders;
    // Wine's TMPDIR, which the program sees beside its own TEMP and TMP.
    std::array<wchar_t, MAX_PATH> buffer{};
    const DWORD size = GetEnvironmentVariableW(L"TMPDIR", buffer.data(), MAX_PATH);
    if (size > 0 && size < MAX_PATH) {
        folders.push_back({fs::path{std::wstring{buffer.data(), size}}, true});
    }
    // Under Wine, the prefix's drive C:, which no other program changes
    // while the cases run (measured): its top and the Windows folder's,
    // where a program might leave a log, the temporary folder, ProgramData,
    // and each user's folder with its AppData. Not the system files, and not
    // the user's shell folders (Desktop, Documents...), which Wine links to
    // the Unix home. A real Windows changes these all the time: there the
    // case's own folders stand for them.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) {
        return folders;
    }
    const fs::path drive{L"C:\\"};
    folders.push_back({drive, false});
    folders.push_back({drive / L"windows", false});
    folders.push_back({drive / L"windows" / L"temp", true});
    folders.push_back({drive / L"ProgramData", true});
    std::error_code error;
    for (const fs::directory_entry &user : fs::directory_iterator{drive / L"users", error}) {
        folders.push_back({user.path(), false});
        folders.push_back({user.path() / L"AppData", true});
    }
    return folders;
}

bool is_platforms_own(const fs::path &folder)
{
    // Wine's server keeps its socket, lock and mappings in a folder it names
    // wine-XXXXXX there (.wine-<uid> where TMPDIR is /tmp). A link leads out
    // of the folder watched: Wine links a user's shell folders to the Unix
    // home, and reports the links as reparse points.
    const std::wstring name = folder.filename().wstring();
    const DWORD attributes = GetFileAttributesW(folder.wstring().c_str());
    return name.rfind(L"wine-", 0) == 0 || name.rfind(L".wine-", 0) == 0 ||
           (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
}

} // namespace run_case
