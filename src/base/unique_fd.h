// Owning a file descriptor.
#pragma once

#include <unistd.h>

#include <utility>

namespace qh {

// Owns one open file descriptor (or none, -1) and closes it when it goes. That close is not
// checked: it suits a descriptor only read from, one already synced, or a failure path. A
// writer that must hear whether the close lost data takes it back with release() and closes it
// itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // The descriptor, no longer owned.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) (void)::close(old);  // unchecked, as the class comment says
  }

 private:
  int fd_ = -1;
};

}  // namespace qh
