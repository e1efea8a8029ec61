/*
 * Converts captured buffers of four sample formats, interleaved or planar, to one mono float run.
 * monoView does the work: it rejects incomplete buffers, then picks the cheapest route for the
 * format, and its result points either into the buffer or into the caller's scratch. monoSamples
 * wraps it for callers that need samples of their own.
 */
#include "capture_core/audio_buffer.h"

#include <cstring>
#include <type_traits>

#include "capture_core/dsp.h"

namespace qh {

namespace {

template <class T>
float sampleToFloat(const std::byte* p) {
  // Copied out because the bytes are read at a computed offset through a std::byte pointer; memcpy
  // needs neither alignment nor a T object there.
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::is_same_v<T, int16_t>) {
    // -32768 becomes exactly -1 and 32767 stays just below 1.
    return static_cast<float>(v) * (1.0f / 32768.0f);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    // A double holds every int32 exactly, so only the final narrowing to float rounds.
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

// `out` has room for `frames` samples.
void downmixBlock(const float* base, uint32_t channels, bool interleaved, uint32_t frames,
                  std::span<float> out) {
  // Up to eight channels need no heap allocation for their pointers.
  constexpr uint32_t kOnStack = 8;
  const float* onStack[kOnStack];
  std::vector<const float*> onHeap;
  const float** pointers = onStack;
  if (channels > kOnStack) {
    onHeap.resize(channels);
    pointers = onHeap.data();
  }
  for (uint32_t c = 0; c < channels; ++c) {
    // Interleaved stereo starts channel 1 at base + 1 and steps by 2; planar stereo with 480
    // frames starts it at base + 480 and steps by 1.
    pointers[c] = interleaved ? base + c : base + static_cast<std::size_t>(c) * frames;
  }
  const int64_t stride = interleaved ? channels : 1;
  DSP::downmixInto(std::span<const float* const>(pointers, channels), stride, out.first(frames));
}

}  // namespace

bool holdsAllSamples(const AudioBuffer& buffer) {
  // Widening frames first keeps the product out of 32-bit arithmetic. 480 stereo int16 frames need
  // 480 x 2 x 2 = 1920 bytes; surplus bytes are accepted.
  const std::size_t need =
      static_cast<std::size_t>(buffer.frames) * buffer.channels * bytesPerSample(buffer.format);
  return buffer.data.size() >= need;
}

std::vector<float> monoSamples(const AudioBuffer& buffer) {
  std::vector<float> scratch;
  const std::span<const float> mono = monoView(buffer, scratch);
  // Equal pointers mean the samples already lie in scratch, which is handed over without a copy.
  // Otherwise they belong to the buffer and are copied out.
  if (mono.data() == scratch.data()) {
    scratch.resize(mono.size());
    return scratch;
  }
  return {mono.begin(), mono.end()};
}

std::span<const float> monoView(const AudioBuffer& buffer, std::vector<float>& scratch) {
  // The conversions below do no size checks of their own, so this test must come before them.
  if (buffer.frames == 0 || buffer.channels == 0 || !holdsAllSamples(buffer)) return {};
  // A larger scratch from an earlier buffer keeps its size; `out` covers only this buffer's
  // frames, so old samples behind them stay out of the result.
  if (scratch.size() < buffer.frames) scratch.resize(buffer.frames);
  const std::span<float> out(scratch.data(), buffer.frames);
  if (buffer.format == SampleFormat::float32) {
    const auto* base = reinterpret_cast<const float*>(buffer.data.data());
    // One channel passes as it is: the same values the mean of one channel gives, bar the sign
    // of a zero, which no later step tells apart.
    if (buffer.channels == 1) return {base, buffer.frames};
    downmixBlock(base, buffer.channels, buffer.interleaved, buffer.frames, out);
    return out;
  }
  if (buffer.format == SampleFormat::int16 && buffer.interleaved) {
    // What a 16-bit record stream delivers: scaled and mixed in one pass, with no copy between.
    DSP::downmixInt16Into(reinterpret_cast<const int16_t*>(buffer.data.data()), buffer.channels,
                          out);
    return out;
  }
  // Planar int16, int32 and float64 arrive here. They become floats in their own layout first, so
  // the same mixing step serves them.
  const std::vector<float> samples = toFloat(buffer);
  downmixBlock(samples.data(), buffer.channels, buffer.interleaved, buffer.frames, out);
  return out;
}

}  // namespace qh
