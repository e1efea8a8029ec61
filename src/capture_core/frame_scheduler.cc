/*
 * Turns active time into a running frame total and hands out only what was not yet counted, so
 * rounding errors do not add up.
 */
#include "capture_core/frame_scheduler.h"

#include <algorithm>
#include <cmath>

namespace qh {

FrameScheduler::FrameScheduler(int64_t sampleRate_, double latencySeconds)
    : sampleRate(sampleRate_),
      latencyFrames(static_cast<int64_t>(static_cast<double>(sampleRate_) * latencySeconds)) {}

int64_t FrameScheduler::targetFrames(uint64_t activeNanos, bool final) const {
  const double seconds = static_cast<double>(activeNanos) / 1'000'000'000.0;
  const auto frames = static_cast<int64_t>(std::floor(static_cast<double>(sampleRate) * seconds));
  if (final) return frames;
  return std::max<int64_t>(0, frames - latencyFrames);
}

int64_t FrameScheduler::due(uint64_t activeNanos, bool final) {
  // A regular call after a final one can have a smaller target; it yields 0.
  const int64_t n = std::max<int64_t>(0, targetFrames(activeNanos, final) - writtenFrames);
  writtenFrames += n;
  return n;
}

}  // namespace qh
