// run_case's file descriptors.

#include "errors.hpp"
#include "handle.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace run_case {

bool Handle::is_none(int native) { return native < 0; }
void Handle::close(int native) { ::close(native); }

Handle duplicate(const Handle &handle)
{
    // Above the standard streams and descriptor 3, which a program is given.
    constexpr int lowest = 10;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is variadic
    Handle copy{fcntl(handle.get(), F_DUPFD_CLOEXEC, lowest)};
    if (!copy.is_open()) {
        throw Broken{std::string{"cannot duplicate a descriptor: "} + std::strerror(errno)};
    }
    return copy;
}

std::size_t read_some(const Handle &handle, char *buffer, std::size_t size)
{
    for (;;) {
        const ssize_t got = read(handle.get(), buffer, size);
        // A terminal's other end reads EIO once no process holds this one.
        if (got >= 0 || errno != EINTR) {
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        }
    }
}

bool write_all(const Handle &handle, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t put = write(handle.get(), text.data(), text.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

} // namespace run_case
