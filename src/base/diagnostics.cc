#include "base/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qh {

void diagnostic(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 20);
  line.append("[quillon-helper] ").append(message).push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing standard error
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace qh
