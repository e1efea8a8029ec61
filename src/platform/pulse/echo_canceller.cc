#include "platform/pulse/echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qh {

// The delay is measured again every second; a change smaller than this is jitter, not a new
// path, and the canceller keeps its alignment.
constexpr int kDelayChangeMs = 8;
// The far end arrives in fragments of the server's, so the true delay wanders around the
// measured one by about half a fragment. The canceller tolerates an echo that comes later than
// it was told (its filter reaches on past the delay), not one that comes earlier.
constexpr int kDelayMarginMs = 10;
constexpr uint64_t kBlocksPerEstimate = 100;

EchoCanceller::EchoCanceller(uint32_t rate)
    : rate_(rate), block_(rate / 100), farResampler_(SampleRate(rate)), delay_(rate) {
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000)
    throw std::runtime_error("unsupported rate " + std::to_string(rate) + " Hz");
  webrtc::Config config;
  // The delay is measured here (EchoDelayEstimator) and told with every block: the canceller's
  // own delay-agnostic estimate settles slower and wanders, and costs the cancellation about
  // 10 dB. The longer filter covers the echo tail and what the measurement misses.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
  apm_.reset(webrtc::AudioProcessing::Create(config));
  if (!apm_) throw std::runtime_error("the audio processor could not be created");
  // Noise suppression at the sound server's own canceller's level takes the residual echo the
  // filter leaves, and leaves speech alone.
  if (apm_->echo_cancellation()->Enable(true) != webrtc::AudioProcessing::kNoError ||
      apm_->echo_cancellation()->set_suppression_level(
          webrtc::EchoCancellation::kHighSuppression) != webrtc::AudioProcessing::kNoError ||
      apm_->high_pass_filter()->Enable(true) != webrtc::AudioProcessing::kNoError ||
      apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh) !=
          webrtc::AudioProcessing::kNoError ||
      apm_->noise_suppression()->Enable(true) != webrtc::AudioProcessing::kNoError)
    throw std::runtime_error("echo cancellation could not be enabled");
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::feedFarEnd(const AudioBuffer& buffer) {
  if (buffer.sampleRate <= 0) return;
  std::lock_guard<std::mutex> lock(farMutex_);
  // Mono at the canceller's rate, through the same conversion and resampler as the recording.
  const std::vector<float> mono = farResampler_.process(buffer);
  farPending_.insert(farPending_.end(), mono.begin(), mono.end());
  webrtc::StreamConfig stream(static_cast<int>(rate_), 1);
  size_t used = 0;
  for (; used + block_ <= farPending_.size(); used += block_) {
    const float* src = farPending_.data() + used;
    float out[480];
    float* dest = out;
    // A rejected far-end block only weakens the cancellation for 10 ms.
    (void)apm_->ProcessReverseStream(&src, stream, stream, &dest);
    delay_.addFar(src, block_);
  }
  farPending_.erase(farPending_.begin(), farPending_.begin() + static_cast<std::ptrdiff_t>(used));
}

std::vector<float> EchoCanceller::process(const float* samples, size_t frames) {
  nearPending_.insert(nearPending_.end(), samples, samples + frames);
  std::vector<float> out;
  webrtc::StreamConfig stream(static_cast<int>(rate_), 1);
  size_t used = 0;
  for (; used + block_ <= nearPending_.size(); used += block_) {
    const float* src = nearPending_.data() + used;
    size_t at = out.size();
    out.resize(at + block_);
    float* dest = out.data() + at;
    int delayMs = 0;
    {
      std::lock_guard<std::mutex> lock(farMutex_);
      delay_.addNear(src, block_);
      if (++nearBlocks_ % kBlocksPerEstimate == 0) {
        if (auto measured = delay_.estimate()) {
          // A new delay counts once two measurements in a row agree on it.
          const int told = std::max(0, *measured - kDelayMarginMs);
          if (std::abs(told - delayMs_) >= kDelayChangeMs &&
              std::abs(told - lastMeasuredMs_) < kDelayChangeMs)
            delayMs_ = told;
          lastMeasuredMs_ = told;
        }
      }
      delayMs = delayMs_;
    }
    // Out of range only for a delay beyond the canceller's reach; it then clamps it.
    (void)apm_->set_stream_delay_ms(delayMs);
    if (apm_->ProcessStream(&src, stream, stream, &dest) != webrtc::AudioProcessing::kNoError)
      std::memcpy(dest, src, block_ * sizeof(float));  // pass the block on unprocessed
  }
  nearPending_.erase(nearPending_.begin(),
                     nearPending_.begin() + static_cast<std::ptrdiff_t>(used));
  return out;
}

}  // namespace qh
