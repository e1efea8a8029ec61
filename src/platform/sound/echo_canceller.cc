#include "platform/sound/echo_canceller.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/library_table.h"
#include "platform/sound/webrtc/echo_processor.h"

namespace qh {

namespace {

const echo_processor::Table& processingLibrary() {
  return loadedTable<echo_processor::Table>(reinterpret_cast<const void*>(&processingLibrary),
                                            echo_processor::kLibraryFile,
                                            echo_processor::kTableSymbol);
}

}  // namespace

// The delay is measured again every second; a change smaller than this is jitter, not a new
// path, and the canceller keeps its alignment.
constexpr int kDelayChangeMs = 8;
// The far end arrives in fragments of the server's, so the true delay wanders around the
// measured one by about half a fragment. The canceller tolerates an echo that comes later than
// it was told (its filter reaches on past the delay), not one that comes earlier.
constexpr int kDelayMarginMs = 10;
constexpr uint64_t kBlocksPerEstimate = 100;

EchoCanceller::EchoCanceller(uint32_t rate)
    : rate_(rate), block_(rate / 100), farResampler_(SampleRate(rate)), delay_(rate) {
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000)
    throw std::runtime_error("unsupported rate " + std::to_string(rate) + " Hz");
  const char* why = "unknown";
  processor_.reset(processingLibrary().create(static_cast<int>(rate), &why));
  if (!processor_) throw std::runtime_error(why);
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::ProcessorDeleter::operator()(echo_processor::Processor* processor) const {
  processingLibrary().destroy(processor);
}

void EchoCanceller::feedFarEnd(const AudioBuffer& buffer) {
  if (buffer.sampleRate <= 0) return;
  std::lock_guard<std::mutex> lock(farMutex_);
  // Mono at the canceller's rate, through the same conversion and resampler as the recording.
  const std::vector<float> mono = farResampler_.process(buffer);
  farPending_.insert(farPending_.end(), mono.begin(), mono.end());
  size_t used = 0;
  for (; used + block_ <= farPending_.size(); used += block_) {
    const float* src = farPending_.data() + used;
    // A rejected far-end block only weakens the cancellation for 10 ms.
    (void)processingLibrary().analyzeFarEnd(processor_.get(), src);
    delay_.addFar(src, block_);
  }
  farPending_.erase(farPending_.begin(), farPending_.begin() + static_cast<std::ptrdiff_t>(used));
}

std::vector<float> EchoCanceller::process(const float* samples, size_t frames) {
  nearPending_.insert(nearPending_.end(), samples, samples + frames);
  std::vector<float> out;
  size_t used = 0;
  for (; used + block_ <= nearPending_.size(); used += block_) {
    const float* src = nearPending_.data() + used;
    size_t at = out.size();
    out.resize(at + block_);
    float* dest = out.data() + at;
    int delayMs = 0;
    {
      std::lock_guard<std::mutex> lock(farMutex_);
      delay_.addNear(src, block_);
      if (++nearBlocks_ % kBlocksPerEstimate == 0) {
        if (auto measured = delay_.estimate()) {
          // A new delay counts once two measurements in a row agree on it.
          const int told = std::max(0, *measured - kDelayMarginMs);
          if (std::abs(told - delayMs_) >= kDelayChangeMs &&
              std::abs(told - lastMeasuredMs_) < kDelayChangeMs)
            delayMs_ = told;
          lastMeasuredMs_ = told;
        }
      }
      delayMs = delayMs_;
    }
    if (!processingLibrary().processNearEnd(processor_.get(), delayMs, src, dest))
      std::memcpy(dest, src, block_ * sizeof(float));  // pass the block on unprocessed
  }
  nearPending_.erase(nearPending_.begin(),
                     nearPending_.begin() + static_cast<std::ptrdiff_t>(used));
  return out;
}

}  // namespace qh
