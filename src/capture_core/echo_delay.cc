#include "capture_core/echo_delay.h"

#include <algorithm>
#include <cmath>

namespace qh {

namespace {

// A correlation below this is no echo worth aligning to.
constexpr double kMinCorrelation = 0.4;
// A peak this close to the strongest counts as one.
constexpr double kPeakShare = 0.8;
// The newest near values left out of an estimate (32 ms): their far end may still be coming.
constexpr size_t kSettlingSteps = 16;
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
    near_.push_back({v, nearCount_++, farCount_});
    if (near_.size() > kWindowSteps) near_.pop_front();
  });
}

std::optional<int> EchoDelayEstimator::estimate() const {
  if (near_.size() < kWindowSteps) return std::nullopt;
  // Each near value pairs with the far value handed over, on average, with it; at lag d with
  // the one d steps before that. The newest near values are left out: their far end may still
  // be on its way.
  double offset = 0;
  for (const auto& v : near_)
    offset += static_cast<double>(v.farCount) - static_cast<double>(v.index);
  const auto shift = static_cast<int64_t>(std::llround(offset / static_cast<double>(near_.size())));
  const size_t used = near_.size() - kSettlingSteps;
  auto paired = [&](const NearValue& v) { return static_cast<int64_t>(v.index) + shift - 1; };
  const int64_t oldest =
      static_cast<int64_t>(farCount_ > far_.size() ? farCount_ - far_.size() : 0);
  if (paired(near_.front()) - maxLag_ < oldest ||
      paired(near_[used - 1]) >= static_cast<int64_t>(farCount_))
    return std::nullopt;
  double nearMean = 0;
  for (size_t i = 0; i < used; ++i) nearMean += near_[i].value;
  nearMean /= static_cast<double>(used);
  double nearVar = 0;
  for (size_t i = 0; i < used; ++i)
    nearVar += (near_[i].value - nearMean) * (near_[i].value - nearMean);
  if (nearVar <= 0) return std::nullopt;

  std::vector<double> correlation(static_cast<size_t>(maxLag_) + 1, 0.0);
  double best = 0;
  for (int d = 0; d <= maxLag_; ++d) {
    auto farAt = [&](size_t i) {
      return static_cast<double>(far_[static_cast<size_t>(paired(near_[i]) - d) % far_.size()]);
    };
    double farMean = 0;
    for (size_t i = 0; i < used; ++i) farMean += farAt(i);
    farMean /= static_cast<double>(used);
    if (farMean < kMinFarLevel) continue;
    double cross = 0, farVar = 0;
    for (size_t i = 0; i < used; ++i) {
      const double f = farAt(i) - farMean;
      cross += (near_[i].value - nearMean) * f;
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
