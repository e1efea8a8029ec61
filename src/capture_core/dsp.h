// Stateless sample operations on blocks of 32-bit float samples (nominal range -1...1).
// Every loop is element-wise so the compiler can vectorise it; the vector forms give the same
// per-element results as the scalar rules written in the comments.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qh {

namespace DSP {

// Mean of the channels per frame (one channel is copied unchanged). Each pointer is the first
// sample of one channel; `stride` is the distance in samples between its consecutive samples.
// Empty when frames <= 0 or there are no channels.
std::vector<float> downmix(std::span<const float* const> channels, int64_t stride, int64_t frames);
// The same into caller-owned memory, out.size() frames; nothing written without channels.
void downmixInto(std::span<const float* const> channels, int64_t stride, std::span<float> out);

// The mono floats of interleaved 16-bit frames, out.size() of them: each sample scaled by
// 1/32768, then the channels' mean as downmixInto takes it, so the result is the same as that
// of downmixInto over the scaled samples.
void downmixInt16Into(const int16_t* interleaved, uint32_t channels, std::span<float> out);

// RMS level relative to full scale 1.0, rounded to 0.1 dB; -120 for silence, empty or NaN input.
// The mean square is that of the squares summed in index order in double precision; a faster
// sum gives the same level wherever it cannot round otherwise.
double dbfs(std::span<const float> block);

// Clamped to -1...1 (NaN counts as 1), scaled by 32767, rounded half away from zero.
int16_t toInt16(float x);

// 4 bytes per frame: toInt16(left[i]) then toInt16(right[i]), little-endian. Requires equal
// lengths.
std::vector<uint8_t> interleaveStereo16(std::span<const float> left, std::span<const float> right);
// The same into caller-owned memory of 4 x length bytes.
void interleaveStereo16(std::span<const float> left, std::span<const float> right,
                        std::span<uint8_t> out);

}  // namespace DSP

namespace AudioMix {

// a[i] + b[i], clamped to -1...1 (a NaN sum becomes 1). Requires equal lengths.
std::vector<float> mono(std::span<const float> a, std::span<const float> b);

}  // namespace AudioMix

}  // namespace qh
