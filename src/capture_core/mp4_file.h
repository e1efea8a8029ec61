// File-descriptor helpers shared by the MP4 layout scan and the fast-start rewrite.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace qh::mp4_file {

// Owns one open file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closing a descriptor we only read from, or one already synced, cannot lose data: the
  // result of close() is of no use here.
  void reset() {
    if (fd_ >= 0) {
      (void)::close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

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

// Writes all `count` bytes. Throws std::system_error when a write fails.
inline void writeAll(int fd, const uint8_t* data, size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, data, count);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw systemError("write");
    }
    if (n == 0) {
      // A regular file takes at least one byte or reports why; never spin on zero.
      errno = EIO;
      throw systemError("write");
    }
    data += n;
    count -= static_cast<size_t>(n);
  }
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
