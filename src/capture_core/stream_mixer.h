// Mixes several record streams of one format into one stream of frames.
//
// Streams deliver at their own pace, and one may stall: PipeWire sends nothing for a corked
// (paused) application. The mixer emits the frames all inputs have; once one input runs ahead
// of another by more than `maxLagFrames`, the lagging one counts as silent for the excess, so a
// stalled stream never holds the others back by more than that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace qh {

class StreamMixer {
 public:
  StreamMixer(uint32_t channels, size_t inputs, size_t maxLagFrames);

  // Appends interleaved frames of one input; returns the interleaved frames now mixed (often
  // none).
  std::vector<float> push(size_t input, const float* samples, size_t frames);

  size_t inputs() const { return fifos_.size(); }

 private:
  uint32_t channels_;
  size_t maxLagFrames_;
  std::vector<std::deque<float>> fifos_;
};

}  // namespace qh
