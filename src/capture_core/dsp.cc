#include "capture_core/dsp.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

// The block loops also get an AVX2 clone, chosen at load time on CPUs that have it; both clones
// run the same IEEE operations (no FMA), so the results are the same.
// Sanitizer builds go without: the ifunc resolver runs before ThreadSanitizer is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define QH_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QH_VECTOR_CLONES
#endif

namespace qh {

namespace {

// Branch-free form of the toInt16 rule, so that the interleave loop vectorises (SSE2 has no
// float rounding instruction, so no lroundf/trunc). The conversion to int32 truncates toward
// zero; scaled - whole is exact for |scaled| <= 32767, so comparing it with 0.5 decides a half
// exactly as rounding away from zero does.
// Returned as int32 (always within -32767...32767): narrowing inside the vector loop would cost
// shuffles.
inline int32_t toInt16Inline(float x) {
  float v = x < 1.0f ? x : 1.0f;  // NaN fails the comparison and becomes 1
  v = v < -1.0f ? -1.0f : v;
  const float scaled = v * 32767.0f;
  const auto whole = static_cast<int32_t>(scaled);
  const float fraction = scaled - static_cast<float>(whole);
  const int32_t up = fraction >= 0.5f ? 1 : 0;
  const int32_t down = fraction <= -0.5f ? 1 : 0;
  return whole + up - down;
}

// The level of a mean square, as dbfs() gives it: -120 for silence or NaN, else the RMS in
// dB, at least -120, rounded to 0.1 dB when `rounded`.
double levelOfMeanSquare(double mean, bool rounded = false) {
  if (!(mean > 0.0)) return -120.0;
  double level = 20.0 * std::log10(std::sqrt(mean));
  if (!rounded) return level;
  if (level < -120.0) level = -120.0;
  return std::round(level * 10.0) / 10.0;
}

// The sum of the squares in index order, in double precision: the definition of the level.
double sequentialSumOfSquares(std::span<const float> block) {
  double sum = 0.0;
  for (float s : block) {
    const double d = s;
    sum += d * d;
  }
  return sum;
}

// The same sum in sixteen lanes, which vectorises and keeps no long chain of additions: a
// different rounding, within a bound of the exact sum that dbfs() takes into account.
QH_VECTOR_CLONES double sumOfSquaresInLanes(const float* samples, std::size_t n) {
  constexpr std::size_t kLanes = 16;
  double lanes[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      const double d = samples[i + k];
      lanes[k] += d * d;
    }
  }
  double sum = 0.0;
  for (; i < n; ++i) {
    const double d = samples[i];
    sum += d * d;
  }
  for (const double lane : lanes) sum += lane;
  return sum;
}

}  // namespace

namespace DSP {

std::vector<float> downmix(std::span<const float* const> channels, int64_t stride, int64_t frames) {
  if (frames <= 0 || channels.empty()) return {};
  std::vector<float> out(static_cast<std::size_t>(frames));
  downmixInto(channels, stride, out);
  return out;
}

QH_VECTOR_CLONES void downmixInto(std::span<const float* const> channels, int64_t stride,
                                  std::span<float> out) {
  if (channels.empty()) return;
  const std::size_t n = out.size();
  float* __restrict dst = out.data();
  // The first channel starts the sum as 0 + x would (a negative zero becomes +0), so the sum
  // needs no zeroed output first.
  const float* first = channels[0];
  if (stride == 1) {
    const float* __restrict src = first;
    for (std::size_t j = 0; j < n; ++j) dst[j] = 0.0f + src[j];
  } else {
    for (std::size_t j = 0; j < n; ++j) dst[j] = 0.0f + first[static_cast<int64_t>(j) * stride];
  }
  for (const float* channel : channels.subspan(1)) {
    if (stride == 1) {
      const float* __restrict src = channel;
      for (std::size_t j = 0; j < n; ++j) dst[j] += src[j];
    } else {
      for (std::size_t j = 0; j < n; ++j) dst[j] += channel[static_cast<int64_t>(j) * stride];
    }
  }
  if (channels.size() == 1) return;
  const float scale = 1.0f / static_cast<float>(channels.size());
  for (std::size_t j = 0; j < n; ++j) dst[j] *= scale;
}

QH_VECTOR_CLONES void downmixInt16Into(const int16_t* interleaved, uint32_t channels,
                                       std::span<float> out) {
  if (channels == 0) return;
  const std::size_t n = out.size();
  float* __restrict dst = out.data();
  const int16_t* __restrict src = interleaved;
  constexpr float kScale = 1.0f / 32768.0f;
  // The same operations in the same order as downmixInto over the scaled samples.
  if (channels == 1) {
    for (std::size_t j = 0; j < n; ++j) dst[j] = 0.0f + static_cast<float>(src[j]) * kScale;
    return;
  }
  if (channels == 2) {
    for (std::size_t j = 0; j < n; ++j) {
      const float left = static_cast<float>(src[2 * j]) * kScale;
      const float right = static_cast<float>(src[2 * j + 1]) * kScale;
      dst[j] = ((0.0f + left) + right) * 0.5f;
    }
    return;
  }
  for (std::size_t j = 0; j < n; ++j)
    dst[j] = 0.0f + static_cast<float>(src[j * channels]) * kScale;
  for (uint32_t c = 1; c < channels; ++c)
    for (std::size_t j = 0; j < n; ++j)
      dst[j] += static_cast<float>(src[j * channels + c]) * kScale;
  const float scale = 1.0f / static_cast<float>(channels);
  for (std::size_t j = 0; j < n; ++j) dst[j] *= scale;
}

double dbfs(std::span<const float> block) {
  if (block.empty()) return -120.0;
  const auto n = static_cast<double>(block.size());
  const double fast = sumOfSquaresInLanes(block.data(), block.size());
  // Every sample is a zero: the index-order sum is 0 as well.
  if (fast == 0.0) return -120.0;
  if (std::isfinite(fast)) {
    const double level = levelOfMeanSquare(fast / n);
    // Both sums lie within (n - 1) u S of the exact sum S of their non-negative terms, so they
    // differ by less than 2.05 n u relative; a level changes by 10 / ln 10 dB per unit of
    // relative change of the mean, and each evaluation of the formula adds a few ulp of the
    // level. Only a tenth of a decibel rounded half-way, or the floor, within that distance
    // can tell the two sums apart.
    constexpr double kUnit = 0x1p-53;
    const double tenths = level * 10.0;
    const double margin =
        10.0 * (4.35 * (2.05 * n + 8.0) * kUnit + (std::fabs(level) + 1.0) * 16.0 * kUnit);
    const double fromHalf = std::fabs(tenths - std::floor(tenths) - 0.5);
    const double fromFloor = std::fabs(tenths + 1200.0);
    if (fromHalf > margin && fromFloor > margin) {
      if (level < -120.0) return -120.0;
      return std::round(tenths) / 10.0;
    }
  }
  return levelOfMeanSquare(sequentialSumOfSquares(block) / n, true);
}

int16_t toInt16(float x) { return static_cast<int16_t>(toInt16Inline(x)); }

std::vector<uint8_t> interleaveStereo16(std::span<const float> left, std::span<const float> right) {
  const std::size_t n = left.size() < right.size() ? left.size() : right.size();
  std::vector<uint8_t> bytes(4 * n);
  interleaveStereo16(left.first(n), right.first(n), bytes);
  return bytes;
}

QH_VECTOR_CLONES void interleaveStereo16(std::span<const float> left, std::span<const float> right,
                                         std::span<uint8_t> out) {
  const std::size_t n = std::min({left.size(), right.size(), out.size() / 4});
  // One 32-bit word per frame, left in the low half: lane-wise integer work with no shuffles, so
  // it vectorises well. The memcpy is a plain (unaligned) store.
  uint8_t* __restrict dst = out.data();
  const float* __restrict l = left.data();
  const float* __restrict r = right.data();
  for (std::size_t i = 0; i < n; ++i) {
    const uint32_t lo = static_cast<uint32_t>(toInt16Inline(l[i])) & 0xFFFFu;
    const uint32_t hi = static_cast<uint32_t>(toInt16Inline(r[i])) & 0xFFFFu;
    uint32_t word = lo | (hi << 16);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
    std::memcpy(dst + 4 * i, &word, 4);
  }
}

}  // namespace DSP

namespace AudioMix {

QH_VECTOR_CLONES std::vector<float> mono(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  std::vector<float> out(n);
  float* __restrict dst = out.data();
  const float* __restrict pa = a.data();
  const float* __restrict pb = b.data();
  for (std::size_t i = 0; i < n; ++i) {
    const float s = pa[i] + pb[i];
    float v = s < 1.0f ? s : 1.0f;  // NaN becomes 1
    v = v < -1.0f ? -1.0f : v;
    dst[i] = v;
  }
  return out;
}

}  // namespace AudioMix

}  // namespace qh
