#include "platform/pulse/echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace qh {

EchoCanceller::EchoCanceller(uint32_t rate)
    : rate_(rate), block_(rate / 100), farResampler_(SampleRate(rate)) {
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000)
    throw std::runtime_error("unsupported rate " + std::to_string(rate) + " Hz");
  webrtc::Config config;
  // The far end reaches us through the server with a delay we do not know: let the canceller
  // find it, with the longer filter that tolerates it.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  apm_.reset(webrtc::AudioProcessing::Create(config));
  if (!apm_) throw std::runtime_error("the audio processor could not be created");
  if (apm_->echo_cancellation()->Enable(true) != webrtc::AudioProcessing::kNoError ||
      apm_->echo_cancellation()->set_suppression_level(
          webrtc::EchoCancellation::kHighSuppression) != webrtc::AudioProcessing::kNoError ||
      apm_->high_pass_filter()->Enable(true) != webrtc::AudioProcessing::kNoError)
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
    // The far end arrives on its own path, so the delay is left to the canceller's estimate.
    (void)apm_->set_stream_delay_ms(0);
    if (apm_->ProcessStream(&src, stream, stream, &dest) != webrtc::AudioProcessing::kNoError)
      std::memcpy(dest, src, block_ * sizeof(float));  // pass the block on unprocessed
  }
  nearPending_.erase(nearPending_.begin(),
                     nearPending_.begin() + static_cast<std::ptrdiff_t>(used));
  return out;
}

}  // namespace qh
