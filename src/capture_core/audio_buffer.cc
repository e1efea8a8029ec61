#include "capture_core/audio_buffer.h"

#include <cstring>
#include <type_traits>

#include "capture_core/dsp.h"

namespace qh {

namespace {

template <class T>
float sampleToFloat(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::is_same_v<T, int16_t>) {
    return static_cast<float>(v) * (1.0f / 32768.0f);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
  } else {
    return static_cast<float>(v);
  }
}

// Integer and 64-bit float samples as float, in the buffer's own layout.
std::vector<float> toFloat(const AudioBuffer& buffer) {
  const std::size_t count = static_cast<std::size_t>(buffer.frames) * buffer.channels;
  const std::size_t width = bytesPerSample(buffer.format);
  std::vector<float> out(count);
  const std::byte* p = buffer.data.data();
  for (std::size_t i = 0; i < count; ++i, p += width) {
    switch (buffer.format) {
      case SampleFormat::int16:
        out[i] = sampleToFloat<int16_t>(p);
        break;
      case SampleFormat::int32:
        out[i] = sampleToFloat<int32_t>(p);
        break;
      case SampleFormat::float64:
        out[i] = sampleToFloat<double>(p);
        break;
      case SampleFormat::float32:
        out[i] = sampleToFloat<float>(p);
        break;
    }
  }
  return out;
}

std::vector<float> downmixBlock(const float* base, uint32_t channels, bool interleaved,
                                uint32_t frames) {
  std::vector<const float*> pointers(channels);
  for (uint32_t c = 0; c < channels; ++c) {
    pointers[c] = interleaved ? base + c : base + static_cast<std::size_t>(c) * frames;
  }
  const int64_t stride = interleaved ? channels : 1;
  return DSP::downmix(pointers, stride, frames);
}

}  // namespace

bool holdsAllSamples(const AudioBuffer& buffer) {
  const std::size_t need =
      static_cast<std::size_t>(buffer.frames) * buffer.channels * bytesPerSample(buffer.format);
  return buffer.data.size() >= need;
}

std::vector<float> monoSamples(const AudioBuffer& buffer) {
  if (buffer.frames == 0 || !holdsAllSamples(buffer)) return {};
  if (buffer.format == SampleFormat::float32) {
    const auto* base = reinterpret_cast<const float*>(buffer.data.data());
    return downmixBlock(base, buffer.channels, buffer.interleaved, buffer.frames);
  }
  const std::vector<float> samples = toFloat(buffer);
  return downmixBlock(samples.data(), buffer.channels, buffer.interleaved, buffer.frames);
}

}  // namespace qh
