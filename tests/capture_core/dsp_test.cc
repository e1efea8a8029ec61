#include "capture_core/dsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace qh {
namespace {

using Samples = std::vector<float>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Downmix, AveragesChannels) {
  const Samples ones{1, 1, 1}, zeros{0, 0, 0};
  const float* two[] = {ones.data(), zeros.data()};
  EXPECT_EQ(DSP::downmix(two, 1, 3), (Samples{0.5f, 0.5f, 0.5f}));

  // Interleaved stereo: pointers to elements 0 and 1, stride 2.
  const Samples inter{0.25f, 0.75f, -1.0f, 0.5f};
  const float* lr[] = {&inter[0], &inter[1]};
  EXPECT_EQ(DSP::downmix(lr, 2, 2), (Samples{0.5f, -0.25f}));

  // The mean is a multiplication by the single-precision reciprocal, not a division.
  const Samples a{1.0f}, b{1.0f}, c{0.0f};
  const float* three[] = {a.data(), b.data(), c.data()};
  EXPECT_EQ(DSP::downmix(three, 1, 1)[0], 2.0f * (1.0f / 3.0f));
}

// A single channel is not clamped: 3.0 and -2.5 come out as they went in. No channels, no frames
// or a negative frame count give an empty result.
TEST(Downmix, OneChannelUnchangedAndEmptyCases) {
  const Samples loud{3.0f, -2.5f, 0.1f};
  const float* one[] = {loud.data()};
  EXPECT_EQ(DSP::downmix(one, 1, 3), loud);
  EXPECT_TRUE(DSP::downmix(one, 1, 0).empty());
  EXPECT_TRUE(DSP::downmix(one, 1, -4).empty());
  EXPECT_TRUE(DSP::downmix({}, 1, 3).empty());
}

// 16-bit frames as a record stream delivers them give, bit for bit, what the float mean gives
// over the samples scaled by 1/32768 (the server's own conversion to float): the recording's
// samples are the same whichever of the two formats it asks the server for. Each channel count
// has its own loop; an odd length leaves a tail after the vector part.
TEST(Downmix, Int16FramesGiveTheMeanOfTheirScaledSamples) {
  for (const uint32_t channels : {1u, 2u, 3u, 6u}) {
    SCOPED_TRACE(channels);
    const std::size_t frames = 4099;
    std::vector<int16_t> raw(frames * channels);
    uint32_t seed = channels;
    for (auto& x : raw) {
      seed = seed * 1664525u + 1013904223u;
      x = static_cast<int16_t>(seed >> 16);
    }
    const int16_t edges[] = {-32768, 32767, 0, -1, 1, -32767};
    std::copy(std::begin(edges), std::end(edges), raw.begin());
    Samples scaled(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
      scaled[i] = static_cast<float>(raw[i]) * (1.0f / 32768.0f);
    std::vector<const float*> starts;
    for (uint32_t c = 0; c < channels; ++c) starts.push_back(scaled.data() + c);
    const Samples expected = DSP::downmix(starts, channels, static_cast<int64_t>(frames));
    Samples got(frames);
    DSP::downmixInt16Into(raw.data(), channels, got);
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), frames * sizeof(float)), 0);
  }
}

// Levels are rounded to one decimal: 0.5 is -6.02 dB and gives -6.0. The floor is -120, so
// 0.0000001, which would be -140, is raised to it, and a block holding a NaN gets it too.
TEST(Dbfs, Levels) {
  struct Case {
    const char* name;
    Samples block;
    double level;
  };
  // 4800 samples at 48000 Hz hold exactly 100 periods of 1000 Hz, so no partial period shifts the
  // mean. The expected -3.0 shows that the level is the RMS, since the peak would give 0.
  Samples sine(4800);
  for (std::size_t i = 0; i < sine.size(); ++i) {
    sine[i] = static_cast<float>(
        std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
  }
  const Case cases[] = {
      {"empty", {}, -120.0},
      {"zeros", Samples(64, 0.0f), -120.0},
      {"nan", {0.5f, kNaN}, -120.0},
      {"half", Samples(10, 0.5f), -6.0},
      {"full", Samples(10, 1.0f), 0.0},
      {"above full scale", Samples(10, 1.5f), 3.5},
      {"below the floor", Samples(10, 0.0000001f), -120.0},
      {"sine", sine, -3.0},
      {"negative", Samples(10, -0.5f), -6.0},
  };
  for (const Case& c : cases) EXPECT_EQ(DSP::dbfs(c.block), c.level) << c.name;
}

// The level as it was first defined: the squares summed in index order, in double precision.
// dbfs() sums faster; its result must stay the same to the bit.
double dbfsInIndexOrder(const Samples& block) {
  if (block.empty()) return -120.0;
  double sum = 0.0;
  for (float s : block) {
    const double d = s;
    sum += d * d;
  }
  const double mean = sum / static_cast<double>(block.size());
  if (!(mean > 0.0)) return -120.0;
  double level = 20.0 * std::log10(std::sqrt(mean));
  if (level < -120.0) level = -120.0;
  return std::round(level * 10.0) / 10.0;
}

// Random blocks of every length up to a few ticks, at every loudness, with the odd NaN, infinity,
// subnormal and negative zero.
TEST(Dbfs, SameAsTheIndexOrderSumOnRandomBlocks) {
  uint64_t seed = 88172645463325252u;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<double>(seed >> 11) * 0x1p-53;
  };
  const float specials[] = {kNaN, kInf, -kInf, 1e-40f, -0.0f, 0.0f};
  for (int c = 0; c < 3000; ++c) {
    Samples block(static_cast<std::size_t>(next() * 10000.0));
    const double scale = std::pow(10.0, next() * 7.5 - 7.0);
    for (auto& x : block) x = static_cast<float>((next() * 2.0 - 1.0) * scale);
    if (c % 50 == 0 && !block.empty())
      block[static_cast<std::size_t>(next() * static_cast<double>(block.size()))] =
          specials[c / 50 % std::size(specials)];
    ASSERT_EQ(DSP::dbfs(block), dbfsInIndexOrder(block)) << "case " << c;
  }
}

// Blocks whose mean square lies next to a tenth of a decibel rounded half-way (and next to the
// floor): there the two ways of summing could round to different levels, and only the
// index-order sum decides. The fixture is checked to be that close.
TEST(Dbfs, SameAsTheIndexOrderSumNextToARoundingHalf) {
  int nearHalf = 0;
  for (int k = -1201; k <= 40; k += 3) {
    const double target =
        std::pow(10.0, (k + 0.5) / 100.0);  // the mean square at (k + 0.5) / 10 dB
    const std::size_t n = 600 + static_cast<std::size_t>(k + 1201) * 7 % 9000;
    const double total = target * static_cast<double>(n);
    // n - 2 samples just short of the total, then one that nearly closes the gap and a small one
    // for the rest of it.
    Samples block(n);
    double sum = 0.0;
    for (std::size_t i = 0; i + 2 < n; ++i) {
      const double v = std::sqrt(target) * (0.8 + 0.1 * static_cast<double>(i % 17) / 16.0);
      block[i] = static_cast<float>(v);
      sum += static_cast<double>(block[i]) * static_cast<double>(block[i]);
    }
    const auto rest = [&](double gap) { return static_cast<float>(std::sqrt(std::max(gap, 0.0))); };
    block[n - 2] = rest(total - sum);
    sum += static_cast<double>(block[n - 2]) * static_cast<double>(block[n - 2]);
    block[n - 1] = rest(total - sum);
    double exact = 0.0;
    for (float x : block) exact += static_cast<double>(x) * static_cast<double>(x);
    const double tenths = 100.0 * std::log10(exact / static_cast<double>(n));
    if (std::fabs(tenths - std::floor(tenths) - 0.5) < 1e-9) ++nearHalf;
    ASSERT_EQ(DSP::dbfs(block), dbfsInIndexOrder(block)) << "k " << k;
  }
  EXPECT_GT(nearHalf, 150);
}

// The scale is 32767 on both sides: 0.5 becomes 16383.5 and rounds to 16384, and -1 gives -32767,
// not -32768. NaN gives the positive limit.
TEST(ToInt16, ClampsScalesAndRoundsHalfAway) {
  struct Case {
    float in;
    int16_t out;
  };
  const Case cases[] = {{0.5f, 16384}, {-0.5f, -16384}, {0.25f, 8192},   {1.0f, 32767},
                        {2.0f, 32767}, {-1.0f, -32767}, {-2.0f, -32767}, {0.00001f, 0},
                        {kNaN, 32767}, {-kInf, -32767}, {kInf, 32767},   {0.0f, 0},
                        {-0.00001f, 0}};
  for (const Case& c : cases) EXPECT_EQ(DSP::toInt16(c.in), c.out) << c.in;
}

// The vectorised loops must agree with the scalar rule on every value, including the ones next
// to a rounding half.
TEST(ToInt16, InterleaveMatchesScalarRule) {
  Samples left, right;
  // The step of 7 lands on both ends of the range. At k = 32767 the value is just above 1, so
  // clamping is covered too.
  for (int k = -32767; k <= 32767; k += 7) {
    const float half = (static_cast<float>(k) + 0.5f) / 32767.0f;
    left.push_back(half);
    right.push_back(std::nextafter(half, 0.0f));
  }
  const auto bytes = DSP::interleaveStereo16(left, right);
  ASSERT_EQ(bytes.size(), 4 * left.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    const auto l = static_cast<int16_t>(bytes[4 * i] | (bytes[4 * i + 1] << 8));
    const auto r = static_cast<int16_t>(bytes[4 * i + 2] | (bytes[4 * i + 3] << 8));
    // The expected value is worked out here, not taken from toInt16, and lround rounds halves away
    // from zero.
    const float sl = std::clamp(left[i], -1.0f, 1.0f) * 32767.0f;
    const float sr = std::clamp(right[i], -1.0f, 1.0f) * 32767.0f;
    ASSERT_EQ(l, static_cast<int16_t>(std::lround(sl))) << left[i];
    ASSERT_EQ(r, static_cast<int16_t>(std::lround(sr))) << right[i];
  }
}

// 16384 is 0x4000 and -16384 is 0xC000, each written low byte first.
TEST(InterleaveStereo16, LittleEndianLeftThenRight) {
  EXPECT_EQ(DSP::interleaveStereo16(Samples{0.5f}, Samples{-0.5f}),
            (std::vector<uint8_t>{0x00, 0x40, 0x00, 0xC0}));
  EXPECT_TRUE(DSP::interleaveStereo16(Samples{}, Samples{}).empty());
}

// Only the sum is clamped, not the inputs: 3.0 and -2.5 give 0.5, where clamping first would give
// 0.
TEST(AudioMixMono, ClampedSum) {
  const Samples a{0.75f, -0.75f, 0.25f, kNaN, 3.0f, 0.5f};
  const Samples b{0.75f, -0.5f, -0.5f, 0.0f, -2.5f, 0.5f};
  EXPECT_EQ(AudioMix::mono(a, b), (Samples{1.0f, -1.0f, -0.25f, 1.0f, 0.5f, 1.0f}));
  EXPECT_TRUE(AudioMix::mono(Samples{}, Samples{}).empty());
}

}  // namespace
}  // namespace qh
