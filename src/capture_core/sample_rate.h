// The recording's sample rate: one type from the command line to the WAV header.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qh {

// Frames per second of the recording (the sources deliver at their own rates, which the
// resamplers convert to this one).
class SampleRate {
 public:
  constexpr explicit SampleRate(uint32_t hertz) : hertz_(hertz) {}

  constexpr uint32_t hertz() const { return hertz_; }
  // For the arithmetic with the sources' rates, which are floating.
  constexpr double asDouble() const { return hertz_; }

  friend constexpr bool operator==(SampleRate, SampleRate) = default;

 private:
  uint32_t hertz_;
};

// The rates --rate accepts.
inline constexpr SampleRate kRate16k{16000};
inline constexpr SampleRate kRate48k{48000};

}  // namespace qh
