#include "base/diagnostics.h"

#include <unistd.h>

#include <string>

#include "base/write_all.h"

namespace qh {

void diagnostic(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 20);
  line.append("[quillon-helper] ").append(message).push_back('\n');
  // A failing standard error has nowhere to be reported.
  (void)writeAll(STDERR_FILENO, line);
}

}  // namespace qh
