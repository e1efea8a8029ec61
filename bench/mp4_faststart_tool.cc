// Rewrites one MP4 file for fast start, for timing by mp4_faststart.sh.
//   mp4_faststart_tool IN OUT
// Prints "rewritten" or "already fast-start"; exits 1 with the reason on failure.
#include <cstdio>
#include <exception>

#include "capture_core/mp4_fast_start.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
    return 2;
  }
  try {
    const bool rewritten = qh::MP4FastStart::rewrite(argv[1], argv[2]);
    std::puts(rewritten ? "rewritten" : "already fast-start");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
