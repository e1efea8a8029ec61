#include "base/write_all.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qh {

namespace {

// The loop of both writers: `put` writes from an offset into the buffer and returns what
// write(2) or pwrite(2) returns.
template <class Put>
bool writeEvery(const void* data, std::size_t size, Put put) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = put(bytes + done, size - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // a file takes a byte or says why; a stream that takes none is given up
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool writeAll(int fd, const void* data, std::size_t size) {
  return writeEvery(data, size, [fd](const char* from, std::size_t count, std::size_t) {
    return ::write(fd, from, count);
  });
}

bool writeAllAt(int fd, const void* data, std::size_t size, uint64_t offset) {
  return writeEvery(data, size,
                    [fd, offset](const char* from, std::size_t count, std::size_t done) {
                      return ::pwrite(fd, from, count, static_cast<off_t>(offset + done));
                    });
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
