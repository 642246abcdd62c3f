// run_case's Windows handles.

#include "errors.hpp"
#include "handle.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace run_case {

// INVALID_HANDLE_VALUE, which some calls return for none, is taken as none.
bool Handle::is_none(HANDLE native) { return native == nullptr || native == INVALID_HANDLE_VALUE; }
void Handle::close(HANDLE native) { CloseHandle(native); }

Handle duplicate(const Handle &handle)
{
    HANDLE copy = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), handle.get(), GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS) == 0) {
        throw Broken{"cannot duplicate a handle (error " + std::to_string(GetLastError()) + ")"};
    }
    return Handle{copy};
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

} // namespace run_case
