// One source's converter: any captured buffer in, mono float at the session rate out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture_core/audio_buffer.h"
#include "capture_core/sample_rate.h"

namespace qh {

// Float buffers are downmixed by DSP::downmix, then resampled by one streaming libsoxr state
// (SOXR_HQ) per source rate, kept across buffers so the output stays continuous; integer and
// 64-bit float buffers go through a separate state keyed by their format. Equal rates skip the
// converter.
//
// Not thread-safe: one resampler belongs to one source and is called on its delivery queue.
class Resampler {
 public:
  explicit Resampler(SampleRate targetRate);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Mono samples at targetRate; empty on a malformed buffer or a converter error (logged).
  std::vector<float> process(const AudioBuffer& buffer);
  // The same without copying: a view of the buffer itself (one float channel at targetRate) or
  // of this resampler's own storage, valid until the next call or until the buffer changes.
  std::span<const float> convert(const AudioBuffer& buffer);
  std::vector<float> resampleMono(std::span<const float> samples, double sourceRate);

  double targetRate() const { return targetRate_; }
  // How many converter states were made so far (a new one means the filter history restarted).
  int convertersMade() const { return convertersMade_; }

  struct Converter;

 private:
  struct Format {
    double sampleRate;
    uint32_t channels;
    SampleFormat format;
    bool interleaved;
    bool operator==(const Format&) const = default;
  };
  std::span<const float> resampleView(std::span<const float> samples, double sourceRate);
  std::span<const float> convertGeneric(const AudioBuffer& buffer);
  std::span<const float> run(Converter& converter, std::span<const float> input);

  double targetRate_;
  std::unique_ptr<Converter> monoConverter_;
  double monoSourceRate_ = 0;
  std::unique_ptr<Converter> genericConverter_;
  std::optional<Format> genericSourceFormat_;
  int convertersMade_ = 0;
  // Reused from call to call, so a steady stream allocates nothing: the mono samples, and the
  // converter's output (only ever grown; the view says how much of it holds samples).
  std::vector<float> mono_;
  std::vector<float> output_;
};

}  // namespace qh
