// run_case's Windows files, devices and pipes.

#include "devices.hpp"

#include "case.hpp"

#include "text-win32.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <string>

namespace run_case {

namespace {

Handle open_path(const fs::path &path, DWORD access, DWORD disposition)
{
    Handle file{CreateFileW(path.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!file.is_open()) {
        throw Broken{error_text("cannot open " + path.u8string())};
    }
    return file;
}

DWORD rights_for(Access access)
{
    switch (access) {
    case Access::read:
        return GENERIC_READ;
    case Access::write:
        return GENERIC_WRITE;
    case Access::append:
        return FILE_APPEND_DATA;
    case Access::read_write:
        return GENERIC_READ | GENERIC_WRITE;
    }
    return GENERIC_READ;
}

} // namespace

Handle open_existing(const fs::path &path, Access access)
{
    Handle file = open_path(path, rights_for(access), OPEN_EXISTING);
    if (access == Access::write || access == Access::append) {
        SetFilePointerEx(file.get(), LARGE_INTEGER{}, nullptr, FILE_END);
    }
    return file;
}

Handle create_file(const fs::path &path) { return open_path(path, GENERIC_WRITE, CREATE_ALWAYS); }

OutputFile make_output_file(const fs::path &path, std::string_view first, Access access)
{
    if (first.empty() && access == Access::write) {
        return {create_file(path), Handle{}, path};
    }
    write_file(path, first);
    return {open_existing(path, access), Handle{}, path};
}

Handle open_null(Access access) { return open_path("NUL", rights_for(access), OPEN_EXISTING); }

void make_sparse(const fs::path &path, std::uintmax_t size)
{
    const Handle file = open_path(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    DWORD returned = 0;
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    if (DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr) ==
            0 ||
        SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) == 0 ||
        SetEndOfFile(file.get()) == 0) {
        throw Skip{
            error_text("cannot make a sparse file of " + std::to_string(size) + " bytes here")};
    }
    FILE_STANDARD_INFO stored{};
    if (GetFileInformationByHandleEx(file.get(), FileStandardInfo, &stored, sizeof stored) == 0 ||
        static_cast<std::uintmax_t>(stored.AllocationSize.QuadPart) >= size) {
        throw Skip{"the file system here stores a file's hole (" + path.parent_path().u8string() +
                   "): a file past 2 GiB would take that space"};
    }
}

Pipe make_held_pipe(std::string & /*held*/) { return make_message_pipe(); }

Pipe make_pipe()
{
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (CreatePipe(&read_end, &write_end, nullptr, 0) == 0) {
        throw Broken{error_text("cannot make a pipe")};
    }
    return {Handle{read_end}, Handle{write_end}};
}

Pipe make_message_pipe()
{
    // Message mode, and a buffer of one byte: a write completes only once
    // the driver has read it, so the driver sees every write whole and
    // decides whether it succeeds.
    constexpr DWORD buffer_size = 1;
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\run_case-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(++serial);
    Handle reader{CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        buffer_size, buffer_size, 0, nullptr)};
    if (!reader.is_open()) {
        throw Broken{error_text("cannot make a named pipe")};
    }
    Handle writer{CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)};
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
    return {std::move(reader), std::move(writer)};
}

Waiting peek_message(const Handle &read_end)
{
    DWORD available = 0;
    DWORD message = 0;
    if (PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &available, &message) == 0) {
        return {};
    }
    return {true, available > 0 ? message : 0};
}

Facts description_facts(const Handle &handle)
{
    Facts facts;
    const auto ticks = [](const FILETIME &time) {
        constexpr int high_shift = 32;
        return std::to_string((static_cast<unsigned long long>(time.dwHighDateTime) << high_shift) |
                              time.dwLowDateTime);
    };
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle.get(), &info) != 0) {
        constexpr int high_shift = 32;
        facts["attributes"] = std::to_string(info.dwFileAttributes);
        facts[std::string{fact::creation_time}] = ticks(info.ftCreationTime);
        facts[std::string{fact::modification_time}] = ticks(info.ftLastWriteTime);
        facts["volume"] = std::to_string(info.dwVolumeSerialNumber);
        facts[std::string{fact::size}] =
            std::to_string((static_cast<unsigned long long>(info.nFileSizeHigh) << high_shift) |
                           info.nFileSizeLow);
        facts["links"] = std::to_string(info.nNumberOfLinks);
        facts["index"] =
            std::to_string((static_cast<unsigned long long>(info.nFileIndexHigh) << high_shift) |
                           info.nFileIndexLow);
    }
    const DWORD type = GetFileType(handle.get());
    // A pipe's modes belong to the file object that the handles share:
    // PIPE_NOWAIT makes the next writer's write fail where it would wait.
    DWORD state = 0;
    if (type == FILE_TYPE_PIPE && GetNamedPipeHandleStateW(handle.get(), &state, nullptr, nullptr,
                                                           nullptr, nullptr, 0) != 0) {
        facts["pipe state"] = std::to_string(state);
    }
    LARGE_INTEGER offset{};
    LARGE_INTEGER size{};
    if (type == FILE_TYPE_DISK &&
        SetFilePointerEx(handle.get(), LARGE_INTEGER{}, &offset, FILE_CURRENT) != 0 &&
        GetFileSizeEx(handle.get(), &size) != 0) {
        facts["bytes after the offset"] = std::to_string(size.QuadPart - offset.QuadPart);
        // Windows ends a process's locks with it; this says so every run.
        OVERLAPPED whole{};
        const bool lockable =
            LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                       MAXDWORD, MAXDWORD, &whole) != 0;
        if (lockable) {
            UnlockFileEx(handle.get(), 0, MAXDWORD, MAXDWORD, &whole);
        }
        facts["locks"] = lockable ? "none" : "cannot be locked";
    }
    return facts;
}

} // namespace run_case
