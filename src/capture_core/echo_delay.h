// How far the far end's echo lags it in the near end, found from the two signals' envelopes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace qh {

// The echo canceller is told the delay between handing it a far-end block and handing it the
// near-end block that holds that block's echo. Audio that reaches us through two streams of a
// sound server, with a loudspeaker and a microphone in between, comes with a delay nobody
// reports, so it is measured: both signals are reduced to envelopes (mean magnitude per 2 ms),
// every near-end envelope value is tagged with how much far end had been handed over when it
// was, and the lag with the strongest normalised correlation over the last two seconds wins.
// The far end arrives in the server's fragments, so what had been handed over jumps back and
// forth by a fragment; the canceller takes one far block per near block and evens that out, and
// so does the estimate: it pairs the signals by the mean of those tags over the window.
//
// A plain value, used under one lock by its owner.
class EchoDelayEstimator {
 public:
  static constexpr int kStepMs = 2;
  static constexpr int kWindowSteps = 1000;  // two seconds of near end

  // Both signals at `rate` samples per second; delays up to `maxDelayMs` are looked for.
  explicit EchoDelayEstimator(uint32_t rate, int maxDelayMs = 500);

  // The far end, as it is handed to the canceller.
  void addFar(const float* samples, size_t n);
  // A near-end block, as it is handed to the canceller (after the far end handed so far).
  void addNear(const float* samples, size_t n);
  // The delay in milliseconds, when the last two seconds show one clearly (a far end that
  // carries sound and an echo of it that correlates); nothing otherwise.
  std::optional<int> estimate() const;

 private:
  struct Envelope {
    size_t step;  // samples per envelope value
    double sum = 0;
    size_t count = 0;
    // Adds samples; calls `out` with each finished envelope value.
    template <class Out>
    void add(const float* samples, size_t n, Out out);
  };
  Envelope farEnvelope_, nearEnvelope_;
  int maxLag_;              // in envelope steps
  std::vector<float> far_;  // a ring of the latest far-end envelope values
  uint64_t farCount_ = 0;   // far-end envelope values so far
  struct NearValue {
    float value;
    uint64_t index;     // near-end envelope values before this one
    uint64_t farCount;  // far-end values handed over when this one was
  };
  uint64_t nearCount_ = 0;
  std::deque<NearValue> near_;  // the latest kWindowSteps
};

}  // namespace qh
