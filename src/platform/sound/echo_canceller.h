// Acoustic echo cancellation of the microphone (WebRTC audio processing, in a library of its own
// that is loaded the first time a canceller is made) with the captured system audio as the
// far-end reference.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture_core/audio_buffer.h"
#include "capture_core/echo_delay.h"
#include "capture_core/resampler.h"

namespace qh {

namespace echo_processor {
struct Processor;
}

class EchoCanceller {
 public:
  // Mono near-end audio at `rate` (8, 16, 32 or 48 kHz). Throws std::runtime_error with the
  // reason when the processor cannot be set up; a processing library that cannot be loaded is
  // the library loader's fatal error (base/library_table).
  explicit EchoCanceller(uint32_t rate);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  uint32_t rate() const { return rate_; }

  // Any thread (serialised inside). The audio being played, in any format and rate.
  void feedFarEnd(const AudioBuffer& buffer);
  // One thread at a time. Near-end mono frames in; the echo-cancelled frames ready so far out,
  // in 10 ms blocks (so the output lags the input by less than 10 ms).
  std::vector<float> process(const float* samples, size_t frames);

 private:
  uint32_t rate_;
  size_t block_;  // frames per 10 ms
  struct ProcessorDeleter {
    void operator()(echo_processor::Processor* processor) const;
  };
  std::unique_ptr<echo_processor::Processor, ProcessorDeleter> processor_;

  std::mutex farMutex_;     // guards the far end's state below and the delay's
  Resampler farResampler_;  // to mono at rate_
  EchoDelayEstimator delay_;
  int delayMs_ = 0;  // what the canceller is told
  int lastMeasuredMs_ = -1000;
  uint64_t nearBlocks_ = 0;
  std::vector<float> farPending_;

  std::vector<float> nearPending_;  // on the processing thread only
};

}  // namespace qh
