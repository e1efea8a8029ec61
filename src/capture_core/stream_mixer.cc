/*
 * Queues each input's samples in its own fifo and, on every push, sums and removes the same span
 * of frames from all of them, which keeps the inputs aligned.
 */
#include "capture_core/stream_mixer.h"

#include <algorithm>

namespace qh {

StreamMixer::StreamMixer(uint32_t channels, size_t inputs, size_t maxLagFrames)
    : channels_(channels), maxLagFrames_(maxLagFrames), fifos_(inputs) {}

std::vector<float> StreamMixer::push(size_t input, const float* samples, size_t frames) {
  if (input >= fifos_.size() || channels_ == 0) return {};
  fifos_[input].insert(fifos_[input].end(), samples, samples + frames * channels_);
  size_t least = SIZE_MAX, most = 0;
  for (const auto& fifo : fifos_) {
    least = std::min(least, fifo.size() / channels_);
    most = std::max(most, fifo.size() / channels_);
  }
  size_t ready = least;
  // With a limit of 100 and queues of 250 and 30 frames, 150 frames go out; the shorter queue adds
  // its 30 and is silent for the other 120.
  if (most > maxLagFrames_) ready = std::max(ready, most - maxLagFrames_);
  if (ready == 0) return {};
  std::vector<float> out(ready * channels_, 0.0f);
  for (auto& fifo : fifos_) {
    size_t take = std::min(fifo.size(), out.size());
    for (size_t i = 0; i < take; ++i) out[i] += fifo[i];
    fifo.erase(fifo.begin(), fifo.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

}  // namespace qh
