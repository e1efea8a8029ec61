// One buffer of captured audio as a source delivers it, before resampling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace qh {

enum class SampleFormat { float32, float64, int16, int32 };

inline std::size_t bytesPerSample(SampleFormat format) {
  switch (format) {
    case SampleFormat::float32:
      return 4;
    case SampleFormat::float64:
      return 8;
    case SampleFormat::int16:
      return 2;
    case SampleFormat::int32:
      return 4;
  }
  return 4;
}

// Native-endian samples. Interleaved: frames x channels samples in one run. Planar: one run of
// `frames` samples per channel, channel after channel.
struct AudioBuffer {
  double sampleRate = 0;
  uint32_t channels = 0;
  SampleFormat format = SampleFormat::float32;
  bool interleaved = true;
  uint32_t frames = 0;
  std::vector<std::byte> data;
};

// True when `data` holds frames x channels samples of the format.
bool holdsAllSamples(const AudioBuffer& buffer);

// The buffer's samples as mono floats at its own rate: integers scaled to -1...1, the channels
// averaged (DSP::downmix). Empty for a buffer that does not hold all its samples. The one
// sample conversion of captured audio: the resampler and the echo canceller's far end use it.
std::vector<float> monoSamples(const AudioBuffer& buffer);
// The same without allocating on a steady stream: one float channel is the buffer's own
// samples; anything else is converted into `scratch`, which only grows. Valid while both are
// unchanged.
std::span<const float> monoView(const AudioBuffer& buffer, std::vector<float>& scratch);

// Called with each captured buffer on the delivering source's thread; the buffer is valid only
// for the call.
using AudioSink = std::function<void(const AudioBuffer&)>;

}  // namespace qh
