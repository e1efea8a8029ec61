#include "platform/pulse/echo_canceller.h"

#include <soxr.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace qh {

namespace {

template <class T>
float sampleAt(const std::byte* data, size_t index) {
  T v;
  std::memcpy(&v, data + index * sizeof(T), sizeof(T));
  if constexpr (std::is_same_v<T, int16_t>) return static_cast<float>(v) / 32768.0f;
  if constexpr (std::is_same_v<T, int32_t>) return static_cast<float>(v / 2147483648.0);
  return static_cast<float>(v);
}

float sample(const AudioBuffer& b, size_t index) {
  switch (b.format) {
    case SampleFormat::float32:
      return sampleAt<float>(b.data.data(), index);
    case SampleFormat::float64:
      return sampleAt<double>(b.data.data(), index);
    case SampleFormat::int16:
      return sampleAt<int16_t>(b.data.data(), index);
    case SampleFormat::int32:
      return sampleAt<int32_t>(b.data.data(), index);
  }
  return 0;
}

}  // namespace

std::vector<float> monoSamples(const AudioBuffer& b) {
  std::vector<float> out;
  if (b.channels == 0) return out;
  size_t frames = std::min<size_t>(b.frames, b.data.size() / bytesPerSample(b.format) / b.channels);
  out.resize(frames, 0.0f);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (uint32_t c = 0; c < b.channels; ++c)
      sum += sample(b, b.interleaved ? f * b.channels + c : c * frames + f);
    out[f] = sum / static_cast<float>(b.channels);
  }
  return out;
}

struct EchoCanceller::Resampler {
  soxr_t soxr = nullptr;
  Resampler(double from, double to) {
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr = soxr_create(from, to, 1, &error, &io, &quality, nullptr);
    if (error) throw std::runtime_error(std::string("soxr_create failed (") + error + ")");
  }
  ~Resampler() { soxr_delete(soxr); }
  std::vector<float> process(const std::vector<float>& in, double ratio) {
    std::vector<float> out(static_cast<size_t>(static_cast<double>(in.size()) * ratio) + 64);
    size_t done = 0;
    // A streaming resampler keeps what it cannot emit yet; an error only loses this block.
    if (soxr_process(soxr, in.data(), in.size(), nullptr, out.data(), out.size(), &done)) done = 0;
    out.resize(done);
    return out;
  }
};

EchoCanceller::EchoCanceller(uint32_t rate) : rate_(rate), block_(rate / 100) {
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
  auto mono = monoSamples(buffer);
  std::lock_guard<std::mutex> lock(farMutex_);
  if (buffer.sampleRate != rate_) {
    if (!farResampler_ || farRate_ != buffer.sampleRate) {
      farResampler_ = std::make_unique<Resampler>(buffer.sampleRate, rate_);
      farRate_ = buffer.sampleRate;
    }
    mono = farResampler_->process(mono, rate_ / buffer.sampleRate);
  }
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
