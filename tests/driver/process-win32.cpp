// run_case's Windows half: starts the program with CreateProcessW, with the
// case's handles as its standard streams, in a job object of its own.

#include "run_case.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cwchar>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace run_case {

namespace {

constexpr std::size_t chunk_size = 4096;

// A thread that is joined when it goes out of scope. MinGW's win32 thread
// model has no std::thread.
class Worker {
  public:
    explicit Worker(std::function<void()> job)
        : job_{std::move(job)}, handle_{CreateThread(nullptr, 0, &Worker::start, this, 0, nullptr)}
    {
        if (handle_ == nullptr) {
            throw Broken{"cannot start a thread"};
        }
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    Worker(Worker &&) = delete;
    Worker &operator=(Worker &&) = delete;
    ~Worker()
    {
        WaitForSingleObject(handle_, INFINITE);
        CloseHandle(handle_);
    }

  private:
    static DWORD WINAPI start(LPVOID self)
    {
        static_cast<Worker *>(self)->job_();
        return 0;
    }
    std::function<void()> job_;
    HANDLE handle_{nullptr};
};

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

// An owned handle; INVALID_HANDLE_VALUE, which some calls return for
// none, is taken as null.
struct HandleTraits {
    using Native = HANDLE;
    static constexpr HANDLE none = nullptr;
    static bool is_none(HANDLE handle)
    {
        return handle == nullptr || handle == INVALID_HANDLE_VALUE;
    }
    static void close(HANDLE handle) { CloseHandle(handle); }
};
using Handle = Owned<HandleTraits>;

SECURITY_ATTRIBUTES inheritable()
{
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = TRUE;
    return attributes;
}

Handle open_file(const fs::path &path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES attributes = inheritable();
    Handle file{CreateFileW(path.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.get() == nullptr) {
        throw Broken{"cannot open " + path.string()};
    }
    return file;
}

// A pipe whose end `child_end` (0 read, 1 write) the program inherits.
std::pair<Handle, Handle> make_pipe(int child_end)
{
    SECURITY_ATTRIBUTES attributes = inheritable();
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (CreatePipe(&read_end, &write_end, &attributes, 0) == 0) {
        throw Broken{"cannot make a pipe"};
    }
    SetHandleInformation(child_end == 0 ? write_end : read_end, HANDLE_FLAG_INHERIT, 0);
    return {Handle{read_end}, Handle{write_end}};
}

// A pipe for the program's standard output that keeps each write apart (a
// message) and holds a single byte, so that a write of a line completes only
// once the driver has read it: the driver sees every write whole and decides
// whether it succeeds. Returns the program's end and the driver's.
std::pair<Handle, Handle> make_write_pipe()
{
    constexpr DWORD buffer_size = 1;
    static unsigned serial = 0;
    const std::wstring name = L"\\\\.\\pipe\\run_case-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(++serial);
    Handle reader{CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        buffer_size, buffer_size, 0, nullptr)};
    if (reader.get() == nullptr) {
        throw Broken{"cannot make a named pipe (error " + std::to_string(GetLastError()) + ")"};
    }
    SECURITY_ATTRIBUTES attributes = inheritable();
    Handle writer{
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, OPEN_EXISTING, 0, nullptr)};
    if (writer.get() == nullptr) {
        throw Broken{"cannot open the named pipe (error " + std::to_string(GetLastError()) + ")"};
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

// The console the driver runs in, or a Skip that says why there is none. A
// console is what a Windows program started from a Command Prompt has; under
// Wine, a process has one only when Wine runs on a terminal.
Handle open_console(const wchar_t *name)
{
    SECURITY_ATTRIBUTES attributes = inheritable();
    Handle console{CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING, 0,
                               nullptr)};
    DWORD mode = 0;
    if (console.get() == nullptr || GetConsoleMode(console.get(), &mode) == 0) {
        throw Skip{"the driver has no console to give the program (under Wine, a process has one "
                   "only when Wine runs on a terminal: tests/on_terminal.sh gives it one)"};
    }
    return console;
}

// The program's standard streams and the driver's ends of them (null: none).
struct Streams {
    Handle in;
    Handle out;
    Handle err;
    Handle feed;       // the driver's end of an endless or silent standard input
    Handle reader;     // the driver's end of a standard output pipe
    Handle err_reader; // the driver's end of the standard error pipe
    Handle screen;     // the console's screen, where standard output is a console
};

Streams streams_for(const Setup &setup)
{
    Streams streams;
    switch (setup.in) {
    case Stdin::empty:
        streams.in = open_file("NUL", GENERIC_READ, OPEN_EXISTING);
        break;
    case Stdin::closed:
        break;
    case Stdin::endless:
    case Stdin::silent: {
        auto [read_end, write_end] = make_pipe(0);
        streams.in = std::move(read_end);
        streams.feed = std::move(write_end);
        break;
    }
    case Stdin::file:
        streams.in = open_file(setup.stdin_file, GENERIC_READ, OPEN_EXISTING);
        break;
    case Stdin::terminal:
        streams.in = open_console(L"CONIN$");
        break;
    }
    switch (setup.out) {
    case Stdout::file:
        streams.out = open_file(setup.stdout_file, GENERIC_WRITE, CREATE_ALWAYS);
        break;
    case Stdout::pipe: {
        auto [read_end, write_end] = make_pipe(1);
        streams.reader = std::move(read_end);
        streams.out = std::move(write_end);
        break;
    }
    case Stdout::terminal: {
        streams.out = open_console(L"CONOUT$");
        // The driver's own handle to the same screen, to read it back.
        HANDLE screen = nullptr;
        DuplicateHandle(GetCurrentProcess(), streams.out.get(), GetCurrentProcess(), &screen, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
        streams.screen = Handle{screen};
        break;
    }
    case Stdout::gone:
        streams.out = std::move(make_pipe(1).second);
        break;
    case Stdout::closed:
        break;
    case Stdout::readonly:
        open_file(setup.stdout_file, GENERIC_WRITE, CREATE_ALWAYS).reset();
        streams.out = open_file(setup.stdout_file, GENERIC_READ, OPEN_EXISTING);
        break;
    case Stdout::full:
        throw Skip{"Windows has no /dev/full"};
    case Stdout::limited:
    case Stdout::lines: {
        auto [program_end, driver_end] = make_write_pipe();
        streams.out = std::move(program_end);
        streams.reader = std::move(driver_end);
        break;
    }
    }
    switch (setup.err) {
    case Stderr::pipe: {
        auto [read_end, write_end] = make_pipe(1);
        streams.err_reader = std::move(read_end);
        streams.err = std::move(write_end);
        break;
    }
    case Stderr::closed:
        break;
    case Stderr::full:
        throw Skip{"Windows has no /dev/full"};
    }
    return streams;
}

// The running program, in a job object of its own: ending the job ends it and
// anything it started.
struct Child {
    Handle process;
    Handle job;
    DWORD id{0};
};

// Starts the program with the given standard handles (null: none).
Child start(const Setup &setup, const Streams &streams)
{
    std::wstring command_line;
    for (const std::string &argument : setup.command) {
        command_line += (command_line.empty() ? L"" : L" ") + quoted(widened(argument));
    }
    std::vector<wchar_t> environment = environment_block(setup);
    Child child;
    child.job = Handle{CreateJobObjectW(nullptr, nullptr)};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (child.job.get() == nullptr ||
        SetInformationJobObject(child.job.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof limits) == 0) {
        throw Broken{"cannot make a job object (error " + std::to_string(GetLastError()) + ")"};
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = streams.in.get();
    startup.hStdOutput = streams.out.get();
    startup.hStdError = streams.err.get();
    PROCESS_INFORMATION process{};
    const std::wstring program = fs::path{setup.command.front()}.make_preferred().wstring();
    const std::wstring folder = setup.folders.run.wstring();
    // No console but where the case gives the program the driver's: the
    // handles above are its only standard streams, and a null one stays
    // null. Suspended until it is in the job.
    const bool console = setup.in == Stdin::terminal || setup.out == Stdout::terminal;
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                        (console ? 0 : static_cast<DWORD>(DETACHED_PROCESS));
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                       environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup,
                       &process) == 0) {
        throw Broken{"cannot start " + setup.command.front() + " (error " +
                     std::to_string(GetLastError()) + ")"};
    }
    child.process = Handle{process.hProcess};
    child.id = process.dwProcessId;
    const Handle thread{process.hThread};
    if (AssignProcessToJobObject(child.job.get(), process.hProcess) == 0) {
        TerminateProcess(process.hProcess, 1);
        throw Broken{"cannot put the program in a job object (error " +
                     std::to_string(GetLastError()) + ")"};
    }
    ResumeThread(thread.get());
    return child;
}

// The processes of the job other than the program that are still running.
std::string others_in_job(const Child &child)
{
    constexpr std::size_t most = 64;
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        std::array<ULONG_PTR, most> more;
    } ids{};
    if (QueryInformationJobObject(child.job.get(), JobObjectBasicProcessIdList, &ids, sizeof ids,
                                  nullptr) == 0) {
        return {};
    }
    std::string others;
    const ULONG_PTR *const first = &ids.list.ProcessIdList[0];
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): the list is Windows'
    for (const ULONG_PTR *id = first; id != first + ids.list.NumberOfProcessIdsInList; ++id) {
        if (*id != child.id) {
            others += " " + std::to_string(*id);
        }
    }
    return others;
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

// Waits for the program's next write to standard output; returns its size, or
// nothing once the program has closed its end or ended (or time is up).
std::optional<DWORD> next_write(const Handle &pipe, const Handle &process,
                                std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        DWORD available = 0;
        DWORD message = 0;
        if (PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, &message) == 0) {
            return std::nullopt;
        }
        const bool ended = WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
        if (available > 0) {
            // A write completes only once it is read; one that completed
            // unread means the pipe held more than it said.
            if (ended) {
                throw Skip{"the program ended with a write that the driver had not read: this "
                           "system's pipe holds more than the one byte asked for"};
            }
            return message;
        }
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        Sleep(1);
    }
}

// Takes the program's writes one by one as `setup.out` says, lets each one
// complete by reading it, and saves what was taken as its standard output.
// limited: takes writes while they fit in the allowed bytes, waits until the
// next write is under way, then closes the pipe, so that this write fails
// the same way every run (a pipe broken under it), and every one after it
// fails too. lines: takes every write, each of which must be exactly one
// line.
std::string take_writes(const Setup &setup, Handle &pipe, const Handle &process,
                        std::chrono::steady_clock::time_point deadline)
{
    std::string taken;
    std::string failure;
    while (setup.out == Stdout::lines || taken.size() < setup.stdout_limit) {
        const std::optional<DWORD> size = next_write(pipe, process, deadline);
        if (!size) {
            break;
        }
        if (setup.out == Stdout::limited) {
            const std::size_t left = static_cast<std::size_t>(setup.stdout_limit) - taken.size();
            if (*size > left) {
                failure = "the program wrote " + std::to_string(*size) +
                          " bytes in one call where " + std::to_string(left) +
                          " were allowed, so that write failed whole\n";
                break;
            }
        }
        std::string write(*size, '\0');
        DWORD got = 0;
        if (ReadFile(pipe.get(), write.data(), *size, &got, nullptr) == 0 || got != *size) {
            throw Broken{"cannot read the program's write"};
        }
        if (setup.out == Stdout::lines && (write.empty() || write.find('\n') != write.size() - 1)) {
            failure += "a write that is not exactly one line:\n" + escaped(write);
        }
        taken += write;
    }
    if (setup.out == Stdout::limited && failure.empty()) {
        next_write(pipe, process, deadline);
    }
    pipe.reset();
    std::ofstream{setup.stdout_file, std::ios::binary} << taken;
    return failure;
}

} // namespace

// Nothing to ready: a Windows process has no SIGPIPE, and its standard
// handles may be null.
void prepare_driver() {}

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

std::vector<fs::path> shared_folders()
{
    // Wine's TMPDIR, which the program sees beside its own TEMP and TMP.
    std::array<wchar_t, MAX_PATH> buffer{};
    const DWORD size = GetEnvironmentVariableW(L"TMPDIR", buffer.data(), MAX_PATH);
    if (size == 0 || size >= MAX_PATH) {
        return {};
    }
    return {fs::path{std::wstring{buffer.data(), size}}};
}

bool is_platforms_own(const fs::path &folder)
{
    // Wine's server keeps its socket, lock and mappings in a folder it names
    // wine-XXXXXX there (.wine-<uid> where TMPDIR is /tmp).
    const std::wstring name = folder.filename().wstring();
    return name.rfind(L"wine-", 0) == 0 || name.rfind(L".wine-", 0) == 0;
}

Outcome run(const Setup &setup)
{
    if (setup.ignore_sigpipe) {
        throw Skip{"Windows has no SIGPIPE"};
    }
    Streams streams = streams_for(setup);
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    if (streams.screen.get() != nullptr &&
        GetConsoleScreenBufferInfo(streams.screen.get(), &screen) == 0) {
        throw Broken{"cannot read the console's screen"};
    }
    const Child child = start(setup, streams);
    streams.in.reset();
    streams.out.reset();
    streams.err.reset();

    Outcome outcome;
    std::string written;
    {
        const Worker drain{[&outcome, &streams] {
            std::array<char, chunk_size> buffer{};
            DWORD got = 0;
            while (streams.err_reader.get() != nullptr &&
                   ReadFile(streams.err_reader.get(), buffer.data(),
                            static_cast<DWORD>(buffer.size()), &got, nullptr) != 0 &&
                   got > 0) {
                outcome.err.append(buffer.data(), got);
            }
        }};
        const Worker feed{[&setup, &streams] {
            if (setup.in != Stdin::endless) {
                return;
            }
            // Ends when the program has gone and the pipe with it.
            DWORD put = 0;
            while (WriteFile(streams.feed.get(), endless_line.data(),
                             static_cast<DWORD>(endless_line.size()), &put, nullptr) != 0) {
            }
            streams.feed.reset();
        }};
        const auto deadline = std::chrono::steady_clock::now() + setup.time_limit;
        const Worker take{[&setup, &streams, &written] {
            if (setup.out != Stdout::pipe) {
                return;
            }
            std::array<char, chunk_size> buffer{};
            DWORD got = 0;
            while (ReadFile(streams.reader.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                            &got, nullptr) != 0 &&
                   got > 0) {
                written.append(buffer.data(), got);
            }
        }};
        if (setup.out == Stdout::limited || setup.out == Stdout::lines) {
            outcome.failure = take_writes(setup, streams.reader, child.process, deadline);
        }
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (WaitForSingleObject(child.process.get(), static_cast<DWORD>(std::max<long long>(
                                                         remaining.count(), 0))) == WAIT_TIMEOUT) {
            outcome.timed_out = true;
        } else {
            outcome.left_running = others_in_job(child);
        }
        // Whatever is left of the job goes, so that no pipe stays open.
        TerminateJobObject(child.job.get(), 1);
        WaitForSingleObject(child.process.get(), INFINITE);
        if (setup.in == Stdin::silent) {
            streams.feed.reset();
        }
    }
    if (setup.out == Stdout::terminal) {
        written = screen_text(streams.screen, screen, outcome.failure);
    }
    save_stdout(setup, written);
    DWORD status = 0;
    GetExitCodeProcess(child.process.get(), &status);
    outcome.result = "exit " + std::to_string(status);
    return outcome;
}

} // namespace run_case
