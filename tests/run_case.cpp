// run_case: starts a program once, set up as one test case says, and checks
// what it did against an expected outcome: its standard output and standard
// error byte for byte, and how it ended.
//
// usage: run_case --expect PREFIX --work DIR [option...] -- PROGRAM [ARG...]
//        run_case --skip REASON
//
//   --expect PREFIX    the outcome: PREFIX-stdout.txt (checked wherever the
//                      program's standard output is captured),
//                      PREFIX-stderr.txt and PREFIX-result.txt ("exit N", or
//                      "killed by SIGNAME")
//   --work DIR         scratch folder for this case, emptied first
//   --stdin MODE       empty (default): at end of file from the start
//                      closed: no standard input at all
//                      endless: a pipe that never runs dry
//                      silent: a pipe that stays open and never delivers a byte
//   --stdout MODE      file (default): a new file
//                      gone: a pipe whose reader has already gone
//                      closed: no standard output at all
//                      readonly: a file opened for reading only
//                      full: /dev/full, where it exists
//                      short: takes exactly the bytes of PREFIX-stdout.txt,
//                      and every write past them fails
//                      lines: a pipe that keeps each write apart, where each
//                      write must be exactly one line (Windows)
//   --sigpipe MODE     default (default) | ignore: SIGPIPE in the program
//   --empty-env        an empty environment, but for the variables that the
//                      sanitizers and Wine need
//   --locale NAME      build locale NAME (as de_DE.UTF-8) with localedef and
//                      start the program under LC_ALL=NAME (Linux)
//   --strace FILE      trace the program: its reads of standard input and
//                      writes to standard output, one line a call, must be
//                      FILE (Linux)
//   --fail-write N     the program's Nth write to standard output fails,
//                      once, with EIO, and the others succeed (Linux, with
//                      strace)
//   --time-limit SEC   how long the program may run (default 10)
//   --skip REASON      skip the case
//
// The program runs in a process group (POSIX) or job object (Windows) of its
// own, which is ended when the case is over, so nothing it started outlives
// the case.
//
// Exit status: 0 passed, 1 failed, 77 skipped, 2 bad usage.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <cwchar>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables,readability-redundant-declaration)
extern char **environ;
#endif

namespace {

namespace fs = std::filesystem;

constexpr int exit_passed = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr int exit_skipped = 77; // CTest's SKIP_RETURN_CODE
// Well under CTest's TIMEOUT, so that a hang fails with the driver's reason.
constexpr std::chrono::seconds default_time_limit{10};
constexpr std::size_t chunk_size = 4096;

enum class Stdin { empty, closed, endless, silent };
enum class Stdout { file, gone, closed, readonly, full, truncated, lines };

// How to start the program for one case.
struct Setup {
    std::vector<std::string> command;
    fs::path work;
    Stdin in{Stdin::empty};
    Stdout out{Stdout::file};
    bool ignore_sigpipe{false};
    bool empty_env{false};
    std::vector<std::string> env;   // NAME=VALUE, set on top of the environment
    fs::path stdout_file;           // where captured standard output goes
    std::uintmax_t stdout_limit{0}; // bytes that Stdout::truncated lets through
    std::chrono::seconds time_limit{default_time_limit};
};

// What the program did.
struct Outcome {
    std::string result; // "exit N" or "killed by SIGNAME"
    std::string err;    // its standard error
    bool timed_out{false};
    std::string failure; // what the driver saw go wrong on the way, if anything
};

// The case failed for the reason given, before the program's outcome could
// be compared.
struct Failed {
    std::string reason;
};
// The case cannot be run here, for a reason that is not the program's fault.
struct Skip {
    std::string reason;
};
// The driver itself could not do its job.
struct Broken {
    std::string what;
};
struct Usage {
    std::string what;
};

// Variables that an empty environment keeps: the sanitizers read their
// options from them; under Wine a Windows program needs its prefix, and the
// folder of the server's socket (TMPDIR), or it would start a server of its
// own outside the build tree.
#ifdef _WIN32
constexpr std::array<std::string_view, 4> kept_variables{"TMPDIR", "WINEDEBUG", "WINEDLLOVERRIDES",
                                                         "WINEPREFIX"};
#else
constexpr std::array<std::string_view, 3> kept_variables{"ASAN_OPTIONS", "LSAN_OPTIONS",
                                                         "UBSAN_OPTIONS"};
#endif

std::string read_file(const fs::path &path)
{
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        throw Broken{"cannot read " + path.string()};
    }
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// A text as a C string literal, one literal per line, so that a stray CR, a
// missing newline or a NUL shows.
std::string escaped(std::string_view text)
{
    constexpr unsigned char first_printable = ' ';
    constexpr unsigned char last_printable = '~';
    if (text.empty()) {
        return "    (nothing)\n";
    }
    std::string out{"    \""};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            if (c < first_printable || c > last_printable) {
                constexpr std::string_view digits{"0123456789abcdef"};
                out += "\\x";
                out += digits[c / digits.size()];
                out += digits[c % digits.size()];
            } else {
                out += static_cast<char>(c);
            }
        }
        if (c == '\n' && i + 1 < text.size()) {
            out += "\"\n    \"";
        }
    }
    return out + "\"\n";
}

// Prints both sides of a mismatch; returns whether they matched.
bool same(std::string_view what, const fs::path &expected_file, std::string_view actual)
{
    const std::string expected = read_file(expected_file);
    if (expected == actual) {
        return true;
    }
    std::cout << what << " differs from " << expected_file.string() << "\nexpected:\n"
              << escaped(expected) << "actual:\n"
              << escaped(actual);
    return false;
}

// A thread that is joined when it goes out of scope. Windows gets its own:
// MinGW's win32 thread model has no std::thread.
#ifdef _WIN32
class Worker {
  public:
    explicit Worker(std::function<void()> job) : job_{std::move(job)}
    {
        handle_ = CreateThread(nullptr, 0, &Worker::start, this, 0, nullptr);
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
#else
class Worker {
  public:
    explicit Worker(std::function<void()> job) : thread_{std::move(job)} {}
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    Worker(Worker &&) = delete;
    Worker &operator=(Worker &&) = delete;
    ~Worker() { thread_.join(); }

  private:
    std::thread thread_;
};
#endif

// What the endless standard input says, over and over: a record of the same
// shape as the program's own, so a program that reads it shows it.
constexpr std::string_view endless_line{"AAA 999 SSSSS 2.5\n"};

#ifdef _WIN32
// ---- Windows: CreateProcessW with the case's handles -----------------------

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
        // The reader is gone before the program starts: no timing involved.
        return {std::move(make_pipe(1).second), Handle{}};
    case Stdout::closed:
        break;
    case Stdout::readonly:
        open_file(setup.stdout_file, GENERIC_WRITE, CREATE_ALWAYS).reset();
        return {open_file(setup.stdout_file, GENERIC_READ, OPEN_EXISTING), Handle{}};
    case Stdout::full:
        throw Skip{"Windows has no /dev/full"};
    case Stdout::truncated:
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
        if (setup.out == Stdout::truncated) {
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

Outcome run(const Setup &setup)
{
    if (setup.ignore_sigpipe) {
        throw Skip{"Windows has no SIGPIPE"};
    }
    if (!setup.env.empty()) {
        throw Broken{"extra variables are not supported on Windows"};
    }
    // Pairs, not structured bindings: threads capture them (C++17).
    std::pair<Handle, Handle> in = child_stdin(setup);
    std::pair<Handle, Handle> out = child_stdout(setup);
    std::pair<Handle, Handle> err = make_pipe(1);
    const Child child = start(setup, in.first, out.first, err.second);
    // Only the program's copies are left, so the pipes end with it.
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
            // Ends when the program has gone and the pipe with it.
            DWORD put = 0;
            while (WriteFile(in.second.get(), endless_line.data(),
                             static_cast<DWORD>(endless_line.size()), &put, nullptr) != 0) {
            }
            in.second.reset();
        }};
        const auto deadline = std::chrono::steady_clock::now() + setup.time_limit;
        if (setup.out == Stdout::truncated || setup.out == Stdout::lines) {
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
        // A silent standard input stays open for as long as the program runs.
        if (setup.in == Stdin::silent) {
            in.second.reset();
        }
    }
    DWORD status = 0;
    GetExitCodeProcess(child.process.get(), &status);
    outcome.result = "exit " + std::to_string(status);
    return outcome;
}

#else
// ---- POSIX: posix_spawn with the case's file descriptors -------------------

// An owned file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_{fd} {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_{std::exchange(other.fd_, -1)} {}
    Fd &operator=(Fd &&other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() { reset(); }
    [[nodiscard]] int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_{-1};
};

// Every descriptor the driver opens is close-on-exec: the program gets only
// the three that the file actions give it.
Fd open_file(const fs::path &path, int flags)
{
    constexpr mode_t mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open's mode is variadic
    Fd fd{open(path.c_str(), flags | O_CLOEXEC, mode)};
    if (fd.get() < 0) {
        throw Broken{"cannot open " + path.string()};
    }
    return fd;
}

std::pair<Fd, Fd> make_pipe()
{
    std::array<int, 2> ends{-1, -1};
    if (pipe(ends.data()) != 0) {
        throw Broken{"cannot make a pipe"};
    }
    Fd read_end{ends[0]};
    Fd write_end{ends[1]};
    for (const int fd : ends) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return {std::move(read_end), std::move(write_end)};
}

std::string signal_name(int signal)
{
    constexpr std::array<std::pair<int, std::string_view>, 8> names{{{SIGPIPE, "SIGPIPE"},
                                                                     {SIGABRT, "SIGABRT"},
                                                                     {SIGSEGV, "SIGSEGV"},
                                                                     {SIGBUS, "SIGBUS"},
                                                                     {SIGILL, "SIGILL"},
                                                                     {SIGFPE, "SIGFPE"},
                                                                     {SIGKILL, "SIGKILL"},
                                                                     {SIGXFSZ, "SIGXFSZ"}}};
    for (const auto &[number, name] : names) {
        if (number == signal) {
            return std::string{name};
        }
    }
    return "signal " + std::to_string(signal);
}

std::string name_of(std::string_view assignment)
{
    return std::string{assignment.substr(0, assignment.find('='))};
}

std::vector<std::string> environment(const Setup &setup)
{
    std::vector<std::string> entries;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): environ is C's
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text{*entry};
        const std::string name = name_of(text);
        const bool kept =
            std::find(kept_variables.begin(), kept_variables.end(), name) != kept_variables.end();
        const bool replaced =
            std::any_of(setup.env.begin(), setup.env.end(),
                        [&name](const std::string &extra) { return name_of(extra) == name; });
        if ((kept || !setup.empty_env) && !replaced) {
            entries.push_back(text);
        }
    }
    entries.insert(entries.end(), setup.env.begin(), setup.env.end());
    return entries;
}

std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> out;
    out.reserve(texts.size() + 1);
    for (std::string &text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// Spawn's own state, released however the spawn goes.
struct SpawnState {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnState()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    SpawnState(const SpawnState &) = delete;
    SpawnState &operator=(const SpawnState &) = delete;
    SpawnState(SpawnState &&) = delete;
    SpawnState &operator=(SpawnState &&) = delete;
    ~SpawnState()
    {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
};

// The program's end of its standard input, and the driver's where it is a pipe.
std::pair<Fd, Fd> child_stdin(const Setup &setup)
{
    switch (setup.in) {
    case Stdin::empty:
        return {open_file("/dev/null", O_RDONLY), Fd{}};
    case Stdin::closed:
        break;
    case Stdin::endless:
    case Stdin::silent:
        return make_pipe();
    }
    return {};
}

Fd child_stdout(const Setup &setup)
{
    switch (setup.out) {
    case Stdout::file:
    case Stdout::truncated:
        return open_file(setup.stdout_file, O_WRONLY | O_CREAT | O_TRUNC);
    case Stdout::gone:
        // The reader is gone before the program starts: no timing involved.
        return std::move(make_pipe().second);
    case Stdout::closed:
        break;
    case Stdout::readonly:
        open_file(setup.stdout_file, O_WRONLY | O_CREAT | O_TRUNC).reset();
        return open_file(setup.stdout_file, O_RDONLY);
    case Stdout::full:
        if (access("/dev/full", W_OK) != 0) {
            throw Skip{"this system has no /dev/full"};
        }
        return open_file("/dev/full", O_WRONLY);
    case Stdout::lines:
        throw Skip{"a pipe that keeps each write apart is Windows'; here strace shows the writes"};
    }
    return Fd{};
}

// Starts the program with the given standard streams (-1: none).
pid_t start(const Setup &setup, const Fd &in, const Fd &out, const Fd &err)
{
    SpawnState spawn;
    const std::array<std::pair<const Fd *, int>, 3> streams{
        {{&in, STDIN_FILENO}, {&out, STDOUT_FILENO}, {&err, STDERR_FILENO}}};
    for (const auto &[fd, target] : streams) {
        if (fd->get() < 0) {
            posix_spawn_file_actions_addclose(&spawn.actions, target);
        } else {
            posix_spawn_file_actions_adddup2(&spawn.actions, fd->get(), target);
        }
    }

    // The driver ignores SIGPIPE (its feeder outlives the program's reading),
    // and an ignored signal stays ignored across exec: put it back unless the
    // case wants it ignored, whatever the driver was started with.
    sigset_t defaults{};
    sigemptyset(&defaults);
    if (!setup.ignore_sigpipe) {
        sigaddset(&defaults, SIGPIPE);
    }
    sigset_t no_mask{};
    sigemptyset(&no_mask);
    posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
    posix_spawnattr_setsigmask(&spawn.attributes, &no_mask);
    // A process group of its own, which ends with the case: the program,
    // strace's tracee and anything either started.
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETPGROUP);

    // A file size limit is inherited: the program's write past the allowed
    // bytes fails with EFBIG (SIGXFSZ ignored) while the earlier ones succeed.
    // The driver writes no file while it is in force.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    if (setup.out == Stdout::truncated) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = static_cast<rlim_t>(setup.stdout_limit);
        if (setrlimit(RLIMIT_FSIZE, &limited) != 0) {
            throw Skip{"cannot set a file size limit here"};
        }
    }
    std::vector<std::string> arguments = setup.command;
    std::vector<std::string> variables = environment(setup);
    const std::vector<char *> argv = pointers(arguments);
    const std::vector<char *> envp = pointers(variables);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv.front(), &spawn.actions, &spawn.attributes,
                                    argv.data(), envp.data());
    setrlimit(RLIMIT_FSIZE, &saved);
    if (failed != 0) {
        throw Broken{"cannot start " + setup.command.front() + ": " + std::strerror(failed)};
    }
    return pid;
}

// Waits for the program until it ends or the deadline passes, then ends its
// process group; returns its status. The program is reaped last, so that its
// group's number cannot be taken by another process before the group is
// ended.
int wait_for(pid_t pid, std::chrono::steady_clock::time_point deadline, bool &timed_out)
{
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
            errno != EINTR) {
            throw Broken{std::string{"cannot wait for the program: "} + std::strerror(errno)};
        }
        if (info.si_pid == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

Outcome run(const Setup &setup)
{
    // Pairs, not structured bindings: threads capture them (C++17).
    std::pair<Fd, Fd> in = child_stdin(setup);
    Fd out = child_stdout(setup);
    std::pair<Fd, Fd> err = make_pipe();
    const pid_t pid = start(setup, in.first, out, err.second);
    // Only the program's copies are left, so the pipes end with it.
    in.first.reset();
    out.reset();
    err.second.reset();

    Outcome outcome;
    int status = 0;
    {
        const Worker drain{[&outcome, &err] {
            std::array<char, chunk_size> buffer{};
            for (;;) {
                const ssize_t got = read(err.first.get(), buffer.data(), buffer.size());
                if (got > 0) {
                    outcome.err.append(buffer.data(), static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    break;
                }
            }
        }};
        const Worker feed{[&setup, &in] {
            if (setup.in != Stdin::endless) {
                return;
            }
            // Ends when the program has gone and the pipe with it (EPIPE).
            while (write(in.second.get(), endless_line.data(), endless_line.size()) > 0) {
            }
            in.second.reset();
        }};
        status =
            wait_for(pid, std::chrono::steady_clock::now() + setup.time_limit, outcome.timed_out);
        // A silent standard input stays open for as long as the program runs.
        if (setup.in == Stdin::silent) {
            in.second.reset();
        }
    }
    outcome.result = WIFSIGNALED(status) ? "killed by " + signal_name(WTERMSIG(status))
                                         : "exit " + std::to_string(WEXITSTATUS(status));
    return outcome;
}

// Runs a tool quietly; returns whether it could be started and exited 0.
bool tool_succeeds(std::vector<std::string> command, const fs::path &work,
                   std::vector<std::string> env = {})
{
    Setup setup;
    setup.command = std::move(command);
    setup.env = std::move(env);
    setup.stdout_file = work / "tool-stdout";
    try {
        return run(setup).result == "exit 0";
    } catch (const Broken &) {
        return false;
    }
}

// Builds a locale in the work folder; returns the variables that select it.
std::vector<std::string> built_locale(const std::string &name, const fs::path &work)
{
    const fs::path folder = work / "locale";
    fs::create_directories(folder);
    const std::size_t dot = name.find('.');
    // localedef exits non-zero for mere warnings: what counts is that the
    // locale is really in force afterwards, or the case proves nothing.
    tool_succeeds({"localedef", "-c", "-i", name.substr(0, dot), "-f", name.substr(dot + 1),
                   (folder / name).string()},
                  work);
    std::vector<std::string> env{"LOCPATH=" + folder.string(), "LC_ALL=" + name};
    if (!tool_succeeds({"locale", "decimal_point"}, work, env) ||
        read_file(work / "tool-stdout") != ",\n") {
        throw Skip{"cannot build locale " + name +
                   " with a decimal comma (localedef: package libc-bin; definitions: package "
                   "locales)"};
    }
    return env;
}
#endif

#ifndef _WIN32
bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Which of the program's write calls is its nth write to standard output,
// counting from 1: strace counts every write, and a sanitizer's runtime makes
// some of its own. Learnt from a run of the program traced alone, with the
// case's setup, whose writes come in the same order every run.
int write_call(const Setup &setup, int nth, const fs::path &trace)
{
    Setup dry = setup;
    const std::vector<std::string> tracer{"strace", "-qq",          "-e", "trace=write",
                                          "-o",     trace.string(), "--"};
    dry.command.insert(dry.command.begin(), tracer.begin(), tracer.end());
    run(dry);
    std::istringstream lines{read_file(trace)};
    int calls = 0;
    int to_stdout = 0;
    for (std::string line; std::getline(lines, line);) {
        if (starts_with(line, "write(")) {
            ++calls;
            if (starts_with(line, "write(1,") && ++to_stdout == nth) {
                return calls;
            }
        }
    }
    throw Failed{"the program made " + std::to_string(to_stdout) +
                 " writes to standard output, so its write number " + std::to_string(nth) +
                 " cannot be made to fail"};
}
#endif

struct Options {
    Setup setup;
    fs::path expect;
    fs::path strace_expect;
    int fail_write{0}; // the program's write that fails once, counting from 1
    std::string locale;
};

// The mode that `name` selects for `option`, from its table.
template <typename Mode, std::size_t size>
Mode mode_named(const std::string &option, const std::string &name,
                const std::array<std::pair<std::string_view, Mode>, size> &modes)
{
    for (const auto &[text, mode] : modes) {
        if (text == name) {
            return mode;
        }
    }
    throw Usage{"unknown " + option + " " + name};
}

constexpr std::array<std::pair<std::string_view, Stdin>, 4> stdin_modes{{
    {"empty", Stdin::empty},
    {"closed", Stdin::closed},
    {"endless", Stdin::endless},
    {"silent", Stdin::silent},
}};
constexpr std::array<std::pair<std::string_view, Stdout>, 7> stdout_modes{{
    {"file", Stdout::file},
    {"gone", Stdout::gone},
    {"closed", Stdout::closed},
    {"readonly", Stdout::readonly},
    {"full", Stdout::full},
    {"short", Stdout::truncated},
    {"lines", Stdout::lines},
}};
constexpr std::array<std::pair<std::string_view, bool>, 2> sigpipe_modes{{
    {"default", false},
    {"ignore", true},
}};

Options parse(const std::vector<std::string> &args)
{
    Options options;
    Setup &setup = options.setup;
    auto arg = args.begin();
    const auto value = [&args, &arg]() -> const std::string & {
        if (std::next(arg) == args.end()) {
            throw Usage{*arg + " needs a value"};
        }
        return *++arg;
    };
    for (; arg != args.end() && *arg != "--"; ++arg) {
        const std::string &option = *arg;
        if (option == "--skip") {
            throw Skip{value()};
        }
        if (option == "--expect") {
            options.expect = value();
        } else if (option == "--work") {
            setup.work = value();
        } else if (option == "--stdin") {
            setup.in = mode_named(option, value(), stdin_modes);
        } else if (option == "--stdout") {
            setup.out = mode_named(option, value(), stdout_modes);
        } else if (option == "--sigpipe") {
            setup.ignore_sigpipe = mode_named(option, value(), sigpipe_modes);
        } else if (option == "--empty-env") {
            setup.empty_env = true;
        } else if (option == "--locale") {
            options.locale = value();
        } else if (option == "--strace") {
            options.strace_expect = value();
        } else if (option == "--fail-write") {
            options.fail_write = std::stoi(value());
            if (options.fail_write < 1) {
                throw Usage{"--fail-write counts from 1"};
            }
        } else if (option == "--time-limit") {
            setup.time_limit = std::chrono::seconds{std::stoi(value())};
        } else {
            throw Usage{"unknown option " + option};
        }
    }
    if (arg != args.end()) {
        setup.command.assign(std::next(arg), args.end());
    }
    if (options.expect.empty() || setup.work.empty() || setup.command.empty()) {
        throw Usage{"needs --expect, --work and a program after --"};
    }
    return options;
}

// Sets up what the case needs beyond the program: a locale, strace.
#ifdef _WIN32
void use_tools(const Options &options, const fs::path & /*trace*/)
{
    if (!options.locale.empty()) {
        throw Skip{"a locale built with localedef is Linux's; a Windows C runtime does not take "
                   "its numbers from LC_ALL"};
    }
    if (!options.strace_expect.empty()) {
        throw Skip{"strace is Linux's"};
    }
    if (options.fail_write > 0) {
        throw Skip{"making one write fail while the later ones succeed needs strace's fault "
                   "injection, which is Linux's; Windows has no way to refuse one write of "
                   "another process and accept its next"};
    }
}

bool trace_matches(const Options & /*options*/, const fs::path & /*trace*/) { return true; }
#else
void use_tools(Options &options, const fs::path &trace)
{
    Setup &setup = options.setup;
    if (!options.locale.empty()) {
        setup.env = built_locale(options.locale, setup.work);
    }
    if (options.strace_expect.empty() && options.fail_write == 0) {
        return;
    }
    if (!tool_succeeds({"strace", "-o", "/dev/null", "true"}, setup.work)) {
        throw Skip{"strace is missing (package strace) or cannot trace here (ptrace)"};
    }
    // LeakSanitizer does not run under ptrace.
    const char *const asan = std::getenv("ASAN_OPTIONS");
    setup.env.push_back("ASAN_OPTIONS=" + std::string{asan == nullptr ? "" : asan} +
                        ":detect_leaks=0");
    std::vector<std::string> tracer{"strace", "-qq", "-a", "0",
                                    "-s",     "256", "-e", "trace=read,readv,write,writev"};
    if (options.fail_write > 0) {
        tracer.emplace_back("-e");
        tracer.push_back("inject=write:error=EIO:when=" +
                         std::to_string(write_call(setup, options.fail_write, trace)));
    }
    tracer.insert(tracer.end(), {"-o", trace.string(), "--"});
    setup.command.insert(setup.command.begin(), tracer.begin(), tracer.end());
}

// Whether the traced calls are what the case expects.
bool trace_matches(const Options &options, const fs::path &trace)
{
    bool passed = true;
    if (!options.strace_expect.empty()) {
        std::istringstream lines{read_file(trace)};
        std::string calls;
        for (std::string line; std::getline(lines, line);) {
            for (const std::string_view call : {"read(0,", "readv(0,", "write(1,", "writev(1,"}) {
                if (starts_with(line, call)) {
                    calls += line + "\n";
                }
            }
        }
        passed &= same("reads of standard input and writes to standard output",
                       options.strace_expect, calls);
    }
    if (options.fail_write > 0) {
        // The failure must have hit the write it was meant for.
        std::istringstream lines{read_file(trace)};
        std::string injected;
        for (std::string line; injected.empty() && std::getline(lines, line);) {
            if (line.find("(INJECTED)") != std::string::npos) {
                injected = line;
            }
        }
        if (!starts_with(injected, "write(1,")) {
            std::cout << "the failure meant for write number " << options.fail_write
                      << " to standard output hit another call: " << injected
                      << "\n(the program's writes differ from run to run)\n";
            passed = false;
        }
    }
    return passed;
}
#endif

// Runs the case; returns whether the program did what was expected.
bool check(Options &options)
{
    Setup &setup = options.setup;
    const fs::path &expect = options.expect;
    const auto outcome_file = [&expect](std::string_view part) {
        return fs::path{expect.string() + "-" + std::string{part} + ".txt"};
    };

    fs::remove_all(setup.work);
    fs::create_directories(setup.work);
    setup.stdout_file = setup.work / "stdout";
    if (setup.out == Stdout::truncated) {
        setup.stdout_limit = fs::file_size(outcome_file("stdout"));
    }

    const fs::path trace = setup.work / "trace";
    use_tools(options, trace);

    const Outcome outcome = run(setup);
    if (outcome.timed_out) {
        std::cout << "the program did not end within " << setup.time_limit.count()
                  << " s and was stopped with all it started (does it wait for standard "
                     "input?)\n";
        return false;
    }

    bool passed = outcome.failure.empty();
    std::cout << outcome.failure;
    const bool captured =
        setup.out == Stdout::file || setup.out == Stdout::truncated || setup.out == Stdout::lines;
    if (captured) {
        passed &= same("standard output", outcome_file("stdout"), read_file(setup.stdout_file));
    }
    passed &= same("standard error", outcome_file("stderr"), outcome.err);
    passed &= trace_matches(options, trace);
    std::string expected_result = read_file(outcome_file("result"));
    while (!expected_result.empty() &&
           (expected_result.back() == '\n' || expected_result.back() == '\r')) {
        expected_result.pop_back();
    }
    if (outcome.result != expected_result) {
        std::cout << "the program ended with \"" << outcome.result << "\", expected \""
                  << expected_result << "\"\n";
        passed = false;
    }
    return passed;
}

} // namespace

int main(int argc, char *argv[])
{
#ifndef _WIN32
    // A descriptor the driver opens must not land on 0, 1 or 2 where CTest
    // left one closed.
    for (int fd = 0; fd <= 2; ++fd) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
        if (fcntl(fd, F_GETFD) == -1) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open is variadic
            open("/dev/null", O_RDWR);
        }
    }
    // The feeder of an endless standard input writes until the program has
    // gone: that must end its loop, not the driver.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    try {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): argv is C's
        Options options = parse({argv + 1, argv + argc});
        const bool passed = check(options);
        std::cout << (passed ? "passed" : "FAILED") << std::endl;
        return passed ? exit_passed : exit_failed;
    } catch (const Failed &failed) {
        std::cout << failed.reason << "\nFAILED" << std::endl;
        return exit_failed;
    } catch (const Skip &skip) {
        std::cout << "skipped: " << skip.reason << std::endl;
        return exit_skipped;
    } catch (const Usage &usage) {
        std::cerr << "run_case: " << usage.what << std::endl;
        return exit_usage;
    } catch (const Broken &broken) {
        std::cout << "run_case: " << broken.what << std::endl;
    } catch (const std::exception &error) {
        std::cout << "run_case: " << error.what() << std::endl;
    }
    return exit_failed;
}
