#include "capture_core/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "capture_core/dsp.h"

namespace qh {
namespace {

using Samples = std::vector<float>;

template <class T>
AudioBuffer makeBuffer(double rate, uint32_t channels, SampleFormat format, bool interleaved,
                       const std::vector<T>& samples) {
  AudioBuffer b;
  b.sampleRate = rate;
  b.channels = channels;
  b.format = format;
  b.interleaved = interleaved;
  b.frames = static_cast<uint32_t>(samples.size() / channels);
  b.data.resize(samples.size() * sizeof(T));
  if (!samples.empty()) std::memcpy(b.data.data(), samples.data(), b.data.size());
  return b;
}

Samples sine(double hz, double amplitude, double rate, std::size_t n) {
  Samples s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<float>(amplitude *
                              std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return s;
}

double rms(std::span<const float> s) {
  double sum = 0;
  for (float v : s) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

// Frequency from the zero crossings of a clean tone.
double frequency(std::span<const float> s, double rate) {
  int crossings = 0;
  std::size_t first = 0, last = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  return (crossings - 1) * rate / static_cast<double>(last - first);
}

TEST(Resampler, TargetRateFloatBuffersAreOnlyDownmixed) {
  Resampler r(kRate16k);
  struct Case {
    const char* name;
    AudioBuffer buffer;
    Samples expected;
  };
  const Case cases[] = {
      {"mono",
       makeBuffer<float>(16000, 1, SampleFormat::float32, true, {0.5f, 2.0f, -3.0f}),
       {0.5f, 2.0f, -3.0f}},
      {"planar stereo",
       makeBuffer<float>(16000, 2, SampleFormat::float32, false, {1, 0.5f, 0, 0.5f}),
       {0.5f, 0.5f}},
      {"interleaved stereo",
       makeBuffer<float>(16000, 2, SampleFormat::float32, true, {1, 0, 0.5f, 0.5f}),
       {0.5f, 0.5f}},
      {"no frames", makeBuffer<float>(44100, 2, SampleFormat::float32, true, {}), {}},
      {"no channels", AudioBuffer{16000, 0, SampleFormat::float32, true, 4, {}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(r.process(c.buffer), c.expected) << c.name;
  // Short data for its frame count is refused rather than read past.
  AudioBuffer shortData = makeBuffer<float>(16000, 2, SampleFormat::float32, true, {1, 2});
  shortData.frames = 100;
  EXPECT_TRUE(r.process(shortData).empty());
  EXPECT_EQ(r.convertersMade(), 0);
}

TEST(Resampler, ConvertersAreReusedUntilTheFormatChanges) {
  Resampler r(kRate16k);
  const Samples block = sine(1000, 0.5, 44100, 441);
  r.process(makeBuffer(44100, 1, SampleFormat::float32, true, block));
  r.process(makeBuffer(44100, 1, SampleFormat::float32, true, block));
  EXPECT_EQ(r.convertersMade(), 1);
  r.process(makeBuffer(48000, 1, SampleFormat::float32, true, block));
  EXPECT_EQ(r.convertersMade(), 2);

  const std::vector<int16_t> pcm(9600, 1000);  // 100 ms of stereo
  std::size_t genericOut = r.process(makeBuffer(48000, 2, SampleFormat::int16, true, pcm)).size();
  genericOut += r.process(makeBuffer(48000, 2, SampleFormat::int16, true, pcm)).size();
  EXPECT_EQ(r.convertersMade(), 3) << "the generic path keeps its own state";
  // libsoxr releases its output in blocks and holds back its filter delay (about 16 ms here).
  EXPECT_NEAR(static_cast<double>(genericOut), 3200, 400) << "resampled to 16 kHz";
  r.process(makeBuffer(48000, 1, SampleFormat::int16, true, pcm));
  EXPECT_EQ(r.convertersMade(), 4);
  r.process(makeBuffer(48000, 1, SampleFormat::float32, true, block));
  EXPECT_EQ(r.convertersMade(), 4) << "the float path's state survives the generic buffers";

  EXPECT_TRUE(r.resampleMono(block, -1).empty()) << "a rate libsoxr refuses gives nothing";
}

// convert() hands out views of reused storage. On a stream of buffers that grow and shrink, in
// every format path, it gives what one conversion of the whole stream at once gives, and one
// float channel at the target rate is the buffer itself.
TEST(Resampler, ConvertedViewsOfAStreamMatchTheWholeStreamConvertedAtOnce) {
  const std::size_t sizes[] = {480, 2400, 37, 4800, 1, 960, 2400};
  std::size_t total = 0;
  for (std::size_t frames : sizes) total += frames;
  struct Case {
    const char* name;
    double rate;
    uint32_t channels;
    SampleFormat format;
  };
  const Case cases[] = {
      {"mono float at the target rate", 16000, 1, SampleFormat::float32},
      {"stereo float at the target rate", 16000, 2, SampleFormat::float32},
      {"mono float resampled", 48000, 1, SampleFormat::float32},
      {"stereo float resampled", 48000, 2, SampleFormat::float32},
      {"stereo int16 resampled", 48000, 2, SampleFormat::int16},
  };
  auto bufferOf = [](const Case& c, std::span<const float> samples) {
    if (c.format != SampleFormat::int16)
      return makeBuffer(c.rate, c.channels, c.format, true,
                        Samples(samples.begin(), samples.end()));
    std::vector<int16_t> pcm(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) pcm[i] = DSP::toInt16(samples[i]);
    return makeBuffer(c.rate, c.channels, c.format, true, pcm);
  };
  for (const Case& c : cases) {
    // Left and right differ, so a wrong downmix shows.
    Samples stream = sine(440, 0.5, c.rate * c.channels, total * c.channels);
    const Samples whole = Resampler(kRate16k).process(bufferOf(c, stream));
    Resampler r(kRate16k);
    Samples converted;
    std::size_t at = 0;
    for (std::size_t frames : sizes) {
      const std::span<const float> part(stream.data() + at * c.channels, frames * c.channels);
      at += frames;
      const AudioBuffer b = bufferOf(c, part);
      const std::span<const float> view = r.convert(b);
      if (c.channels == 1 && c.rate == 16000 && c.format == SampleFormat::float32) {
        EXPECT_EQ(static_cast<const void*>(view.data()), b.data.data()) << c.name;
      }
      converted.insert(converted.end(), view.begin(), view.end());
    }
    ASSERT_FALSE(converted.empty()) << c.name;
    EXPECT_EQ(converted, whole) << c.name;
  }
}

TEST(Resampler, GenericFormatsAreScaledAndDownmixed) {
  Resampler r(kRate16k);
  struct Case {
    const char* name;
    AudioBuffer buffer;
  };
  // Left at half scale, right silent: the mono mix is a quarter of full scale.
  const Case cases[] = {
      {"int16 interleaved",
       makeBuffer<int16_t>(16000, 2, SampleFormat::int16, true, {16384, 0, 16384, 0})},
      {"int32 planar",
       makeBuffer<int32_t>(16000, 2, SampleFormat::int32, false, {1 << 30, 1 << 30, 0, 0})},
      {"float64 interleaved",
       makeBuffer<double>(16000, 2, SampleFormat::float64, true, {0.5, 0, 0.5, 0})},
  };
  for (const Case& c : cases) EXPECT_EQ(r.process(c.buffer), (Samples{0.25f, 0.25f})) << c.name;
}

// A 1 kHz tone at 44.1 kHz fed in 10 ms buffers: same frequency and level at 16 kHz, no seams at
// the buffer boundaries, and the length tracks the exact ratio.
TEST(Resampler, StreamingSineKeepsFrequencyLevelAndContinuity) {
  constexpr std::size_t kTotal = 44100 * 2;
  constexpr std::size_t kBlock = 441;
  const Samples tone = sine(1000, 0.5, 44100, kTotal);

  Resampler streamed(kRate16k);
  Samples out;
  for (std::size_t i = 0; i < kTotal; i += kBlock) {
    const Samples part(tone.begin() + static_cast<std::ptrdiff_t>(i),
                       tone.begin() + static_cast<std::ptrdiff_t>(i + kBlock));
    const auto converted =
        streamed.process(makeBuffer(44100, 1, SampleFormat::float32, true, part));
    out.insert(out.end(), converted.begin(), converted.end());
  }
  Resampler whole(kRate16k);
  const Samples once = whole.resampleMono(tone, 44100);

  const double exact = kTotal * 16000.0 / 44100.0;
  EXPECT_NEAR(static_cast<double>(out.size()), exact, 160.0) << "within one output buffer";
  ASSERT_GE(once.size(), out.size() - 160);

  // Skip the filter's start-up and compare the steady part.
  const std::size_t from = 1600;
  const std::size_t to = std::min(out.size(), once.size());
  float worst = 0;
  for (std::size_t i = from; i < to; ++i) worst = std::max(worst, std::abs(out[i] - once[i]));
  EXPECT_LT(worst, 1e-5f) << "buffer boundaries must not show in the output";

  const std::span<const float> steady(out.data() + from, to - from);
  EXPECT_NEAR(frequency(steady, 16000), 1000.0, 0.5);
  const double levelDb = 20 * std::log10(rms(steady) / (0.5 / std::sqrt(2.0)));
  EXPECT_LT(std::abs(levelDb), 0.1);
}

// Upsampling releases more output than the input's share in some calls; every sample still comes
// out, and the length tracks the ratio whatever the buffer size.
TEST(Resampler, LengthTracksTheRatioForAnyBufferSize) {
  struct Case {
    double from, to;
    std::size_t block;
  };
  for (const Case& c : {Case{16000, 48000, 160}, Case{48000, 16000, 7}, Case{44100, 48000, 4410},
                        Case{44100, 16000, 1}}) {
    Resampler r(SampleRate(static_cast<uint32_t>(c.to)));
    const auto input = sine(440, 0.5, c.from, static_cast<std::size_t>(c.from));  // 1 s
    std::size_t total = 0;
    for (std::size_t i = 0; i < input.size(); i += c.block) {
      const std::size_t n = std::min(c.block, input.size() - i);
      total += r.resampleMono(std::span(input).subspan(i, n), c.from).size();
    }
    // Never more than the ratio; libsoxr holds back its delay and one processing block, about
    // 21 ms at these rates.
    EXPECT_LE(static_cast<double>(total), c.to) << c.from << " -> " << c.to;
    EXPECT_GE(static_cast<double>(total), c.to * 0.975) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace qh
