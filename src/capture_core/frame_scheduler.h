// How many output frames are due for a given active time.
#pragma once

#include <cstdint>

namespace qh {

// Stays `latencyFrames` behind the clock on regular calls, which gives the rings their cushion;
// a final call catches up exactly. A plain value, used on one queue only.
struct FrameScheduler {
  FrameScheduler(int64_t sampleRate, double latencySeconds);

  // floor(rate x seconds), minus the latency (never below 0) unless final. Changes nothing.
  int64_t targetFrames(uint64_t activeNanos, bool final) const;
  // Frames to write now; never negative, and adds them to writtenFrames.
  int64_t due(uint64_t activeNanos, bool final);

  int64_t sampleRate;
  int64_t latencyFrames;
  int64_t writtenFrames = 0;
};

}  // namespace qh
