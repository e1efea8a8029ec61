// Writing a whole buffer to a file descriptor.
#pragma once

#include <string_view>

namespace qh {

// Any thread. Writes all of `bytes` to `fd`, going on after a signal interrupts the call;
// false when the stream fails (errno says why) or takes nothing (the rest is given up).
bool writeAll(int fd, std::string_view bytes);

}  // namespace qh
