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

// Variables that an empty environment keeps: under Wine a Windows program
// needs its prefix, and the folder of the server's socket (TMPDIR), or it
// would start a server of its own outside the build tree.
constexpr std::array<std::string_view, 4> kept_variables{"TMPDIR", "WINEDEBUG", "WINEDLLOVERRIDES",
                                                         "WINEPREFIX"};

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

// An owned handle.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_{handle == INVALID_HANDLE_VALUE ? nullptr : handle} {}
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    Handle(Handle &&other) noexcept : handle_{std::exchange(other.handle_, nullptr)} {}
    Handle &operator=(Handle &&other) noexcept
    {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Handle() { reset(); }
    [[nodiscard]] HANDLE get() const { return handle_; }
    void reset()
    {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
            handle_ = nullptr;
        }
    }

  private:
    HANDLE handle_{nullptr};
};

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
    std::vector<std::wstring> entries;
    if (const LPWCH strings = GetEnvironmentStringsW(); strings != nullptr) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): the block is Windows'
        for (const wchar_t *entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            const std::wstring text{entry};
            // Names are ASCII and case-insensitive here.
            std::string name;
            for (const wchar_t c : text.substr(0, text.find(L'=', 1))) {
                name += static_cast<char>(c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c);
            }
            const bool kept = std::find(kept_variables.begin(), kept_variables.end(), name) !=
                              kept_variables.end();
            if (kept || !setup.empty_env) {
                entries.push_back(text);
            }
        }
        FreeEnvironmentStringsW(strings);
    }
    std::vector<wchar_t> block;
    for (const std::wstring &entry : entries) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// The program's end of its standard input, and the driver's where it is a pipe.
std::pair<Handle, Handle> child_stdin(const Setup &setup)
{
    switch (setup.in) {
    case Stdin::empty:
        return {open_file("NUL", GENERIC_READ, OPEN_EXISTING), Handle{}};
    case Stdin::closed:
        break;
    case Stdin::endless:
    case Stdin::silent:
        return make_pipe(0);
    }
    return {};
}

// The program's end of its standard output, and the driver's where it is a pipe.
std::pair<Handle, Handle> child_stdout(const Setup &setup)
{
    switch (setup.out) {
    case Stdout::file:
        return {open_file(setup.stdout_file, GENERIC_WRITE, CREATE_ALWAYS), Handle{}};
    case Stdout::gone:
        return {std::move(make_pipe(1).second), Handle{}};
    case Stdout::closed:
        break;
    case Stdout::readonly:
        open_file(setup.stdout_file, GENERIC_WRITE, CREATE_ALWAYS).reset();
        return {open_file(setup.stdout_file, GENERIC_READ, OPEN_EXISTING), Handle{}};
    case Stdout::full:
        throw Skip{"Windows has no /dev/full"};
    case Stdout::limited:
    case Stdout::lines:
        return make_write_pipe();
    }
    return {};
}

// The running program, in a job object of its own: ending the job ends it and
// anything it started.
struct Child {
    Handle process;
    Handle job;
};

// Starts the program with the given standard handles (null: none).
Child start(const Setup &setup, const Handle &in, const Handle &out, const Handle &err)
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
    startup.hStdInput = in.get();
    startup.hStdOutput = out.get();
    startup.hStdError = err.get();
    PROCESS_INFORMATION process{};
    const std::wstring program = fs::path{setup.command.front()}.make_preferred().wstring();
    // No console: the handles above are the program's only standard streams,
    // and a null one stays null. Suspended until it is in the job.
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS | CREATE_SUSPENDED;
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                       environment.data(), nullptr, &startup, &process) == 0) {
        throw Broken{"cannot start " + setup.command.front() + " (error " +
                     std::to_string(GetLastError()) + ")"};
    }
    child.process = Handle{process.hProcess};
    const Handle thread{process.hThread};
    if (AssignProcessToJobObject(child.job.get(), process.hProcess) == 0) {
        TerminateProcess(process.hProcess, 1);
        throw Broken{"cannot put the program in a job object (error " +
                     std::to_string(GetLastError()) + ")"};
    }
    ResumeThread(thread.get());
    return child;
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
// short: takes writes while they fit in the allowed bytes, then closes the
// pipe, so that the next write, and every one after it, fails. lines: takes
// every write, each of which must be exactly one line.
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
    pipe.reset();
    std::ofstream{setup.stdout_file, std::ios::binary} << taken;
    return failure;
}

} // namespace

// Nothing to ready: a Windows process has no SIGPIPE, and its standard
// handles may be null.
void prepare_driver() {}

Outcome run(const Setup &setup)
{
    if (setup.ignore_sigpipe) {
        throw Skip{"Windows has no SIGPIPE"};
    }
    if (!setup.env.empty()) {
        throw Broken{"extra variables are not supported on Windows"};
    }
    // Pairs, not structured bindings, which threads cannot capture (C++17).
    std::pair<Handle, Handle> in = child_stdin(setup);
    std::pair<Handle, Handle> out = child_stdout(setup);
    std::pair<Handle, Handle> err = make_pipe(1);
    const Child child = start(setup, in.first, out.first, err.second);
    in.first.reset();
    out.first.reset();
    err.second.reset();

    Outcome outcome;
    {
        const Worker drain{[&outcome, &err] {
            std::array<char, chunk_size> buffer{};
            DWORD got = 0;
            while (ReadFile(err.first.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                            nullptr) != 0 &&
                   got > 0) {
                outcome.err.append(buffer.data(), got);
            }
        }};
        const Worker feed{[&setup, &in] {
            if (setup.in != Stdin::endless) {
                return;
            }
            DWORD put = 0;
            while (WriteFile(in.second.get(), endless_line.data(),
                             static_cast<DWORD>(endless_line.size()), &put, nullptr) != 0) {
            }
            in.second.reset();
        }};
        const auto deadline = std::chrono::steady_clock::now() + setup.time_limit;
        if (setup.out == Stdout::limited || setup.out == Stdout::lines) {
            outcome.failure = take_writes(setup, out.second, child.process, deadline);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (WaitForSingleObject(child.process.get(), static_cast<DWORD>(std::max<long long>(
                                                         left.count(), 0))) == WAIT_TIMEOUT) {
            outcome.timed_out = true;
        }
        // Whatever is left of the job goes, so that no pipe stays open.
        TerminateJobObject(child.job.get(), 1);
        WaitForSingleObject(child.process.get(), INFINITE);
        if (setup.in == Stdin::silent) {
            in.second.reset();
        }
    }
    DWORD status = 0;
    GetExitCodeProcess(child.process.get(), &status);
    outcome.result = "exit " + std::to_string(status);
    return outcome;
}

} // namespace run_case
