/*
 * Turns audio buffers into mono float samples at one fixed target rate. Float32 buffers and all
 * other formats go through separate converters, each kept between calls and rebuilt when its
 * source changes; both end in the same conversion loop. That loop writes into one shared output
 * buffer, so a returned span is good only until the next conversion, while the vector-returning
 * methods copy it out.
 */
#include "capture_core/resampler.h"

#include <string>

#include "base/diagnostics.h"
#include "base/library_table.h"
#include "capture_core/soxr/soxr_converter.h"

namespace qh {

namespace {

// libqh_soxr.so (capture_core/soxr/), loaded the first time two rates differ.
const soxr_converter::Table& soxrLibrary() {
  return loadedTable<soxr_converter::Table>(reinterpret_cast<const void*>(&soxrLibrary),
                                            soxr_converter::kLibraryFile,
                                            soxr_converter::kTableSymbol);
}

}  // namespace

struct Resampler::Converter {
  struct Deleter {
    // The handle is released through the same library table that created it.
    void operator()(soxr* s) const { soxrLibrary().destroy(s); }
  };
  std::unique_ptr<struct soxr, Deleter> state;
  double ratio = 1;

  // Null when libsoxr refuses the rates.
  static std::unique_ptr<Converter> make(double inputRate, double outputRate) {
    // Written as negated comparisons so that NaN is refused along with zero and negative rates.
    if (!(inputRate > 0) || !(outputRate > 0)) return nullptr;
    soxr* s = soxrLibrary().create(inputRate, outputRate);
    if (!s) return nullptr;
    auto converter = std::make_unique<Converter>();
    converter->state.reset(s);
    converter->ratio = outputRate / inputRate;
    return converter;
  }
};

Resampler::Resampler(SampleRate targetRate) : targetRate_(targetRate.asDouble()) {}
Resampler::~Resampler() = default;

std::vector<float> Resampler::process(const AudioBuffer& buffer) {
  const std::span<const float> out = convert(buffer);
  return {out.begin(), out.end()};
}

std::span<const float> Resampler::convert(const AudioBuffer& buffer) {
  if (buffer.frames == 0) return {};
  if (!holdsAllSamples(buffer)) return {};
  if (buffer.format == SampleFormat::float32)
    return resampleView(monoView(buffer, mono_), buffer.sampleRate);
  return convertGeneric(buffer);
}

std::vector<float> Resampler::resampleMono(std::span<const float> samples, double sourceRate) {
  const std::span<const float> out = resampleView(samples, sourceRate);
  return {out.begin(), out.end()};
}

std::span<const float> Resampler::resampleView(std::span<const float> samples, double sourceRate) {
  // With equal rates the caller's own samples come back as a view, without a copy, so they must
  // outlive the result.
  if (sourceRate == targetRate_) return samples;
  if (samples.empty()) return {};
  // Reusing the converter carries its state from one buffer to the next; a new rate starts afresh.
  // After a failed creation the pointer is null, so the next call tries again.
  if (!monoConverter_ || sourceRate != monoSourceRate_) {
    monoConverter_ = Converter::make(sourceRate, targetRate_);
    monoSourceRate_ = sourceRate;
    if (!monoConverter_) return {};
    ++convertersMade_;
  }
  return run(*monoConverter_, samples);
}

std::span<const float> Resampler::convertGeneric(const AudioBuffer& buffer) {
  const Format format{buffer.sampleRate, buffer.channels, buffer.format, buffer.interleaved};
  const std::span<const float> mono = monoView(buffer, mono_);
  if (buffer.sampleRate == targetRate_) return mono;
  if (mono.empty()) return {};
  // The key is the whole format, so a change of channel count or sample layout also starts a new
  // converter, even at the same rate.
  if (!genericConverter_ || genericSourceFormat_ != format) {
    genericConverter_ = Converter::make(buffer.sampleRate, targetRate_);
    genericSourceFormat_ = format;
    if (!genericConverter_) return {};
    ++convertersMade_;
  }
  return run(*genericConverter_, mono);
}

std::span<const float> Resampler::run(Converter& converter, std::span<const float> input) {
  // Room for the ratio plus a margin; libsoxr holds back what does not fit and the loop asks
  // for it, so every input sample is consumed within this call.
  const auto room =
      static_cast<std::size_t>(static_cast<double>(input.size()) * converter.ratio) + 64;
  if (output_.size() < room) output_.resize(room);
  std::size_t limit = room;
  std::size_t produced = 0;
  std::size_t consumed = 0;
  for (;;) {
    std::size_t idone = 0;
    std::size_t odone = 0;
    const char* const error = soxrLibrary().process(
        converter.state.get(), input.data() + consumed, input.size() - consumed, &idone,
        output_.data() + produced, limit - produced, &odone);
    if (error) {
      diagnostic(std::string("resampler error: ") + error);
      return {};
    }
    consumed += idone;
    produced += odone;
    // A completely filled buffer may mean that more output is waiting, so the loop ends here only
    // when some room was left over.
    if (consumed == input.size() && produced < limit) break;
    // Stops a further round that neither took nor gave anything.
    if (idone == 0 && odone == 0 && consumed == input.size()) break;
    limit += 64 + (input.size() - consumed);
    // Resizing keeps the samples produced so far but may move them, which is why the write pointer
    // is computed anew each round.
    if (output_.size() < limit) output_.resize(limit);
  }
  return {output_.data(), produced};
}

}  // namespace qh
