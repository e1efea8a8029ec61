/*
 * Two ways to push a buffer into a descriptor: one loops until everything is written or the stream
 * fails, the other stops as soon as the descriptor has no room.
 */
#include "base/write_all.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qh {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::size_t writeWithoutWaiting(int fd, std::string_view bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    // A full stream is no failure: the caller can go on later from this offset.
    if (ready == 0) return offset;
    if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return kWriteGaveUp;
    // A pipe that polls writable has room for PIPE_BUF bytes, so a larger piece could block. With
    // 4096, a buffer of 10000 bytes goes out as 4096, 4096 and 1808.
    const std::size_t piece = std::min<std::size_t>(bytes.size() - offset, PIPE_BUF);
    const ssize_t n = ::write(fd, bytes.data() + offset, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return offset;
    if (n <= 0) return kWriteGaveUp;
    offset += static_cast<std::size_t>(n);
  }
  return offset;
}

}  // namespace qh
