// run_case: an owned handle of the system's (a file descriptor on Linux, a
// HANDLE on Windows), and the reads and writes on one.
#ifndef PARSE_RECORD_HANDLE_HPP
#define PARSE_RECORD_HANDLE_HPP

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace run_case {

// Closed when it goes out of scope. Every handle the driver makes is its
// own: a program it starts gets only those its request names.
class Handle {
  public:
#ifdef _WIN32
    using Native = void *;
    static constexpr Native none = nullptr;
#else
    using Native = int;
    static constexpr Native none = -1;
#endif
    Handle() = default;
    explicit Handle(Native native) : native_{is_none(native) ? none : native} {}
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    Handle(Handle &&other) noexcept : native_{other.release()} {}
    Handle &operator=(Handle &&other) noexcept
    {
        if (this != &other) {
            reset();
            native_ = other.release();
        }
        return *this;
    }
    ~Handle() { reset(); }
    [[nodiscard]] Native get() const { return native_; }
    [[nodiscard]] bool is_open() const { return !is_none(native_); }
    void reset()
    {
        if (is_open()) {
            close(std::exchange(native_, none));
        }
    }
    // Gives up the handle, which is then the caller's to close.
    [[nodiscard]] Native release() noexcept { return std::exchange(native_, none); }

  private:
    static bool is_none(Native native);
    static void close(Native native);
    Native native_{none};
};

// Another handle for the same open file description, the driver's own.
Handle duplicate(const Handle &handle);
// Reads what is there, up to `size` bytes; 0 at the end of the stream.
std::size_t read_some(const Handle &handle, char *buffer, std::size_t size);
// Writes all of `text`; false once the other end has gone.
bool write_all(const Handle &handle, std::string_view text);
// Reads `handle` to its end.
inline std::string drained(const Handle &handle)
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

#endif
