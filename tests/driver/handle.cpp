// run_case: what a handle does alike on every platform.

#include "handle.hpp"

#include <array>

namespace run_case {

std::string drained(const Handle &handle)
{
    constexpr std::size_t chunk_size = 4096;
    std::array<char, chunk_size> buffer{};
    std::string text;
    for (std::size_t got = 0; (got = read_some(handle, buffer.data(), buffer.size())) > 0;) {
        text.append(buffer.data(), got);
    }
    return text;
}

} // namespace run_case
