// run_case's Windows processes: CreateProcessW in a job object of its own,
// given exactly the handles its request names.

#include "errors.hpp"
#include "process.hpp"

#include "text-win32.hpp"
#include "wine-win32.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace run_case {

namespace {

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
        out.append(c == L'"' ? (backslashes * 2) + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

std::vector<wchar_t> environment_block(const std::vector<std::string> &environment)
{
    std::vector<wchar_t> block;
    for (const std::string &entry : environment) {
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
// HANDLE each, unaligned. Those below 3 are left to the standard handles;
// each one above that is given is open (FOPEN). Empty where none is.
std::vector<BYTE> runtime_descriptors(const std::vector<GivenHandle> &given)
{
    int count = 0;
    for (const GivenHandle &handle : given) {
        count = std::max(count, handle.number + 1);
    }
    constexpr int standard = 3;
    if (count <= standard) {
        return {};
    }
    constexpr BYTE open_flag = 0x01; // FOPEN
    const auto slots = static_cast<std::size_t>(count);
    std::vector<BYTE> block(sizeof(int) + (slots * (1 + sizeof(HANDLE))), 0);
    std::memcpy(block.data(), &count, sizeof count);
    for (std::size_t fd = 0; fd < slots; ++fd) {
        HANDLE handle = INVALID_HANDLE_VALUE;
        for (const GivenHandle &entry : given) {
            if (entry.number >= standard && static_cast<std::size_t>(entry.number) == fd) {
                handle = entry.handle;
                block[sizeof(int) + fd] = open_flag;
            }
        }
        std::memcpy(&block[sizeof(int) + slots + (fd * sizeof(HANDLE))],
                    static_cast<const void *>(&handle), sizeof handle);
    }
    return block;
}

// The handles the program inherits: inheritable copies of those given, made
// for the start alone, and named in the start's explicit list, so that no
// other inheritable handle of the driver's reaches the program.
class Inherited {
  public:
    explicit Inherited(const std::vector<GivenHandle> &given) : list_{attribute_list(storage_)}
    {
        for (const GivenHandle &entry : given) {
            HANDLE copy = nullptr;
            if (DuplicateHandle(GetCurrentProcess(), entry.handle, GetCurrentProcess(), &copy, 0,
                                TRUE, DUPLICATE_SAME_ACCESS) == 0) {
                DeleteProcThreadAttributeList(list_);
                throw Broken{error_text("cannot make a handle for the program")};
            }
            copies_.emplace_back(copy);
            given_.push_back({entry.number, copy});
        }
        for (const Handle &copy : copies_) {
            values_.push_back(copy.get());
        }
        if (!values_.empty() &&
            UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                      static_cast<void *>(values_.data()),
                                      values_.size() * sizeof(HANDLE), nullptr, nullptr) == 0) {
            DeleteProcThreadAttributeList(list_);
            throw Broken{error_text("cannot name the handles the program inherits")};
        }
    }
    Inherited(const Inherited &) = delete;
    Inherited &operator=(const Inherited &) = delete;
    Inherited(Inherited &&) = delete;
    Inherited &operator=(Inherited &&) = delete;
    ~Inherited() { DeleteProcThreadAttributeList(list_); }
    [[nodiscard]] HANDLE standard(int number) const
    {
        for (const GivenHandle &entry : given_) {
            if (entry.number == number) {
                return entry.handle;
            }
        }
        return nullptr;
    }
    [[nodiscard]] const std::vector<GivenHandle> &given() const { return given_; }
    [[nodiscard]] bool any() const { return !values_.empty(); }
    [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

  private:
    // An attribute list of one attribute, made in `storage`.
    static LPPROC_THREAD_ATTRIBUTE_LIST attribute_list(std::vector<BYTE> &storage)
    {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage.resize(size);
        // Windows' list is opaque: it lies in storage of the size it asked for.
        auto *const list =
            // NOLINTNEXTLINE(bugprone-casting-through-void): the storage is the list
            static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(static_cast<void *>(storage.data()));
        if (InitializeProcThreadAttributeList(list, 1, 0, &size) == 0) {
            throw Broken{error_text("cannot make the list of handles the program inherits")};
        }
        return list;
    }
    std::vector<BYTE> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_;
    std::vector<Handle> copies_;
    std::vector<GivenHandle> given_;
    std::vector<HANDLE> values_;
};

// The file's identity: its volume and its index there.
std::array<DWORD, 3> identity(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file, &info) == 0) {
        return {};
    }
    return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// An inheritable handle that the driver holds while it starts a program,
// which the program must not get: the driver's own file, which the program
// has no cause to open.
class Decoy {
  public:
    Decoy()
    {
        std::array<wchar_t, MAX_PATH> path{};
        GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        SECURITY_ATTRIBUTES attributes{};
        attributes.nLength = sizeof attributes;
        attributes.bInheritHandle = TRUE;
        file_ = Handle{CreateFileW(path.data(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   &attributes, OPEN_EXISTING, 0, nullptr)};
        if (!file_.is_open()) {
            throw Broken{error_text("cannot open the driver's own file")};
        }
    }
    // Whether `process` holds it too, under the same value.
    [[nodiscard]] bool reached(HANDLE process) const
    {
        HANDLE back = nullptr;
        if (DuplicateHandle(process, file_.get(), GetCurrentProcess(), &back, 0, FALSE,
                            DUPLICATE_SAME_ACCESS) == 0) {
            return false;
        }
        const Handle theirs{back};
        return identity(theirs.get()) == identity(file_.get());
    }

  private:
    Handle file_;
};

// The image name of a process that the job lists, lower-cased, where it
// still runs; nothing where it has ended. A job's list may still hold the
// id of a process that has just ended (Wine's does, for a console's host
// that ends as the driver looks), and that id may meanwhile be another's:
// neither is left running by the program. A process that runs but cannot
// be named is named "".
std::optional<std::string> running_member(HANDLE job, ULONG_PTR id)
{
    const Handle process{OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                     static_cast<DWORD>(id))};
    if (!process.is_open()) {
        // No process has that id any more; refused otherwise, it may still run.
        if (GetLastError() == ERROR_INVALID_PARAMETER) {
            return std::nullopt;
        }
        return std::string{};
    }
    BOOL in_job = FALSE;
    if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0 ||
        (IsProcessInJob(process.get(), job, &in_job) != 0 && in_job == FALSE)) {
        return std::nullopt;
    }
    std::array<wchar_t, MAX_PATH> path{};
    auto size = static_cast<DWORD>(path.size());
    if (QueryFullProcessImageNameW(process.get(), 0, path.data(), &size) == 0) {
        return std::string{};
    }
    std::wstring name = fs::path{std::wstring{path.data(), size}}.filename().wstring();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return narrowed(name);
}

} // namespace

// ---- a group's leader ---------------------------------------------------------

struct GroupLeader::Native {};

GroupLeader::GroupLeader()
{
    throw Skip{"Windows has no process groups to share; what a program can end of its "
               "caller's is what shares its console, which a console control event reaches: "
               "the console cases check that"};
}

GroupLeader::~GroupLeader() = default;

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): never made here
Facts GroupLeader::facts() const { return {}; }

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): never made here
long GroupLeader::id() const { return 0; }

// ---- the program --------------------------------------------------------------

struct Process::Native {
    Handle process;
    Handle job;
    DWORD id{0};
    bool new_console{false}; // its console's host is in its job too
};

Process::Process(const StartRequest &request) : native_{std::make_unique<Native>()}
{
    if (request.sigpipe_ignored) {
        throw Skip{"Windows has no SIGPIPE"};
    }
    if (request.few_descriptors) {
        throw Skip{"Windows sets no limit on the handles one process may open"};
    }
    if (request.group != nullptr || request.file_size_limit > 0) {
        throw Broken{"a process group or a file size limit asked of Windows, which has neither"};
    }
    // The command line's first word is what the C runtime gives as argv[0].
    std::wstring command_line;
    for (const std::string &argument : request.arguments) {
        command_line += (command_line.empty() ? L"" : L" ") + quoted(widened(argument));
    }
    std::vector<wchar_t> environment = environment_block(request.environment);
    native_->job = Handle{CreateJobObjectW(nullptr, nullptr)};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!native_->job.is_open() ||
        SetInformationJobObject(native_->job.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof limits) == 0) {
        throw Broken{error_text("cannot make a job object")};
    }
    const Inherited inherited{request.handles};
    const Decoy decoy;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inherited.standard(0);
    startup.StartupInfo.hStdOutput = inherited.standard(1);
    startup.StartupInfo.hStdError = inherited.standard(2);
    std::vector<BYTE> descriptors = runtime_descriptors(inherited.given());
    if (!descriptors.empty()) {
        startup.StartupInfo.cbReserved2 = static_cast<WORD>(descriptors.size());
        startup.StartupInfo.lpReserved2 = descriptors.data();
    }
    startup.lpAttributeList = inherited.list();
    PROCESS_INFORMATION process{};
    const std::wstring program = fs::path{request.program}.make_preferred().wstring();
    const std::wstring folder = request.folder.wstring();
    // No console but where the request gives the program the driver's, or
    // one of its own: the handles above are its only standard streams, and
    // a null one stays null. Suspended until it is in the job.
    const DWORD console = [&request]() -> DWORD {
        if (request.new_console) {
            return CREATE_NEW_CONSOLE;
        }
        if (request.console) {
            return 0;
        }
        return DETACHED_PROCESS;
    }();
    const DWORD flags =
        CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | console;
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                       inherited.any() ? TRUE : FALSE, flags, environment.data(),
                       folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo,
                       &process) == 0) {
        throw Broken{error_text("cannot start " + request.program.u8string())};
    }
    native_->process = Handle{process.hProcess};
    native_->id = process.dwProcessId;
    native_->new_console = request.new_console;
    const Handle thread{process.hThread};
    if (AssignProcessToJobObject(native_->job.get(), process.hProcess) == 0) {
        TerminateProcess(process.hProcess, 1);
        throw Broken{error_text("cannot put the program in a job object")};
    }
    if (decoy.reached(process.hProcess)) {
        TerminateProcess(process.hProcess, 1);
        throw Broken{"the program inherited a handle of the driver's that its request does not "
                     "name: the list of the handles it inherits was not honoured"};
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
    // An entry whose name cannot be read may be a process that Wine is
    // still taking down (under load, the host of the program's own console
    // as it ends): the list is read again, for a few seconds, before such an
    // entry counts as left running. A process that goes on running stays.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{3};
    constexpr DWORD between_looks_ms = 50;
    for (;;) {
        struct {
            JOBOBJECT_BASIC_PROCESS_ID_LIST list;
            std::array<ULONG_PTR, most> more;
        } ids{};
        // More than fit: those that do are enough to tell that some are left.
        if (QueryInformationJobObject(native_->job.get(), JobObjectBasicProcessIdList, &ids,
                                      sizeof ids, nullptr) == 0 &&
            GetLastError() != ERROR_MORE_DATA) {
            throw Broken{error_text("cannot list the processes of the program's job")};
        }
        std::string others;
        bool unnamed = false;
        const ULONG_PTR *const first = &ids.list.ProcessIdList[0];
        // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): the list is Windows'
        for (const ULONG_PTR *id = first; id != first + ids.list.NumberOfProcessIdsInList; ++id) {
            if (*id == native_->id) {
                continue;
            }
            const std::optional<std::string> name = running_member(native_->job.get(), *id);
            // A console of the program's own has its host (conhost.exe) in the
            // job, which ends once the last program on it has.
            if (!name || (native_->new_console && *name == "conhost.exe")) {
                continue;
            }
            unnamed = unnamed || name->empty();
            others += " " + std::to_string(*id) + (name->empty() ? "" : " (" + *name + ")");
        }
        if (!unnamed || std::chrono::steady_clock::now() >= deadline) {
            return others;
        }
        Sleep(between_looks_ms);
    }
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

std::string Process::result() const
{
    DWORD status = 0;
    GetExitCodeProcess(native_->process.get(), &status);
    // The statuses with which the loader ends a process that it could not
    // start for want of files or other resources (under Wine, its server
    // at its limit of open files): the program never ran.
    constexpr DWORD too_many_open_files = 0xC000011FU;
    constexpr DWORD insufficient_resources = 0xC000009AU;
    if (status == too_many_open_files || status == insufficient_resources) {
        const std::string system = under_wine() ? "Wine" : "Windows";
        throw Broken{system + " could not start the program: it ended with status " +
                     std::to_string(status) +
                     (status == too_many_open_files
                          ? " (too many open files; under Wine, its server's ulimit -n)"
                          : " (insufficient resources)")};
    }
    return "exit " + std::to_string(status);
}

} // namespace run_case
