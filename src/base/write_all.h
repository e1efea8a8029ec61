// Writing a whole buffer to a file descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qh {

// Any thread. Writes all `size` bytes at `data` to `fd`, at its position, going on after a
// signal interrupts the call or a write takes only part; false when a write fails (errno says
// why) or takes nothing (errno EIO; the rest is given up).
bool writeAll(int fd, const void* data, std::size_t size);
inline bool writeAll(int fd, std::string_view bytes) {
  return writeAll(fd, bytes.data(), bytes.size());
}

// Any thread. The same at `offset` (pwrite), leaving the descriptor's position alone.
bool writeAllAt(int fd, const void* data, std::size_t size, uint64_t offset);

// What writeWithoutWaiting returns for a stream that is broken (or refuses the bytes).
inline constexpr std::size_t kWriteGaveUp = static_cast<std::size_t>(-1);

// Any thread. Writes what `fd` takes now, in pieces no larger than a pipe takes whole once it
// reports room, so no write waits for a reader. Returns the bytes written (fewer than all when
// the stream filled up), or kWriteGaveUp when it is broken.
std::size_t writeWithoutWaiting(int fd, std::string_view bytes);

}  // namespace qh
