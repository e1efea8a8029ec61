// Writing a whole buffer to a file descriptor.
#pragma once

#include <cstddef>
#include <string_view>

namespace qh {

// Any thread. Writes all of `bytes` to `fd`, going on after a signal interrupts the call;
// false when the stream fails (errno says why) or takes nothing (the rest is given up).
bool writeAll(int fd, std::string_view bytes);

// What writeWithoutWaiting returns for a stream that is broken (or refuses the bytes).
inline constexpr std::size_t kWriteGaveUp = static_cast<std::size_t>(-1);

// Any thread. Writes what `fd` takes now, in pieces no larger than a pipe takes whole once it
// reports room, so no write waits for a reader. Returns the bytes written (fewer than all when
// the stream filled up), or kWriteGaveUp when it is broken.
std::size_t writeWithoutWaiting(int fd, std::string_view bytes);

}  // namespace qh
