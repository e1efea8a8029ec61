// File-descriptor helpers shared by the MP4 layout scan and the rewrites, failing by
// std::system_error (the descriptor owner and writeAll are base/unique_fd.h and base/write_all.h).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace qh::mp4_file {

inline std::system_error systemError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// Reads until `count` bytes arrived or the file ended; returns how many arrived.
// Throws std::system_error when a read fails.
inline size_t readFull(int fd, uint8_t* data, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, data + done, count - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw systemError("read");
    }
    if (n == 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// Seeks to the absolute position `at`. Throws std::system_error when that fails.
inline void seekTo(int fd, uint64_t at) {
  if (at > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    throw systemError("seek");
  }
  if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) {
    throw systemError("seek");
  }
}

}  // namespace qh::mp4_file
