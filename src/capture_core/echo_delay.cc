#include "capture_core/echo_delay.h"

#include <algorithm>
#include <cmath>

namespace qh {

namespace {

// A correlation below this is no echo worth aligning to.
constexpr double kMinCorrelation = 0.4;
// A peak this close to the strongest counts as one.
constexpr double kPeakShare = 0.8;
// A far end quieter than this (mean magnitude) gives no echo to find.
constexpr double kMinFarLevel = 1e-4;

}  // namespace

template <class Out>
void EchoDelayEstimator::Envelope::add(const float* samples, size_t n, Out out) {
  for (size_t i = 0; i < n; ++i) {
    sum += std::fabs(samples[i]);
    if (++count == step) {
      out(static_cast<float>(sum / static_cast<double>(step)));
      sum = 0;
      count = 0;
    }
  }
}

EchoDelayEstimator::EchoDelayEstimator(uint32_t rate, int maxDelayMs)
    : farEnvelope_{std::max<size_t>(1, rate * kStepMs / 1000)},
      nearEnvelope_{std::max<size_t>(1, rate * kStepMs / 1000)},
      maxLag_(maxDelayMs / kStepMs),
      far_(static_cast<size_t>(kWindowSteps + maxLag_ + 64), 0.0f) {}

void EchoDelayEstimator::addFar(const float* samples, size_t n) {
  farEnvelope_.add(samples, n, [&](float v) { far_[farCount_++ % far_.size()] = v; });
}

void EchoDelayEstimator::addNear(const float* samples, size_t n) {
  nearEnvelope_.add(samples, n, [&](float v) {
    near_.push_back({v, farCount_});
    if (near_.size() > kWindowSteps) near_.pop_front();
  });
}

std::optional<int> EchoDelayEstimator::estimate() const {
  if (near_.size() < kWindowSteps) return std::nullopt;
  // Each near value at lag d pairs with the far value handed over d steps before it.
  const uint64_t oldest = farCount_ > far_.size() ? farCount_ - far_.size() : 0;
  if (near_.front().farCount < oldest + static_cast<uint64_t>(maxLag_) + 1) return std::nullopt;
  double nearMean = 0;
  for (const auto& v : near_) nearMean += v.value;
  nearMean /= static_cast<double>(near_.size());
  double nearVar = 0;
  for (const auto& v : near_) nearVar += (v.value - nearMean) * (v.value - nearMean);
  if (nearVar <= 0) return std::nullopt;

  std::vector<double> correlation(static_cast<size_t>(maxLag_) + 1, 0.0);
  double best = 0;
  for (int d = 0; d <= maxLag_; ++d) {
    auto farAt = [&](const NearValue& v) {
      return static_cast<double>(far_[(v.farCount - 1 - static_cast<uint64_t>(d)) % far_.size()]);
    };
    double farMean = 0;
    for (const auto& v : near_) farMean += farAt(v);
    farMean /= static_cast<double>(near_.size());
    if (farMean < kMinFarLevel) continue;
    double cross = 0, farVar = 0;
    for (const auto& v : near_) {
      const double f = farAt(v) - farMean;
      cross += (v.value - nearMean) * f;
      farVar += f * f;
    }
    if (farVar <= 0) continue;
    correlation[static_cast<size_t>(d)] = cross / std::sqrt(nearVar * farVar);
    best = std::max(best, correlation[static_cast<size_t>(d)]);
  }
  if (best < kMinCorrelation) return std::nullopt;
  // Speech and music repeat themselves (syllables, beats), so the far end also correlates with
  // the echo one period later. The echo is the top of the first stretch of strong lags.
  size_t lag = 0;
  while (correlation[lag] < kPeakShare * best) ++lag;
  size_t top = lag;
  for (; lag < correlation.size() && correlation[lag] >= kPeakShare * best; ++lag)
    if (correlation[lag] > correlation[top]) top = lag;
  return static_cast<int>(top) * kStepMs;
}

}  // namespace qh
