#include "helper/runners.h"

#include <cstdio>
#include <cstdlib>

namespace qh {

// Minimal until the event stream exists; replaced by the entry point's version.
void runnerMissing(const char* subcommand) {
  std::printf(
      "{\"type\":\"error\",\"code\":\"internal\",\"message\":\"%s is not available in this "
      "build\",\"fatal\":true}\n",
      subcommand);
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace qh
