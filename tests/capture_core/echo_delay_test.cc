#include "capture_core/echo_delay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace qh {
namespace {

constexpr uint32_t kRate = 16000;
constexpr size_t kBlock = kRate / 100;

// Noise under an envelope: random syllable lengths, or a fixed period when `periodMs` > 0.
std::vector<float> talk(double seconds, unsigned seed, int periodMs = 0) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0, 0.3);
  std::uniform_int_distribution<int> syllable(60, 300);
  std::vector<float> out(static_cast<size_t>(seconds * kRate));
  size_t next = 0;
  bool loud = true;
  for (size_t i = 0; i < out.size(); ++i) {
    if (periodMs > 0) {
      loud = (i * 1000 / kRate) % static_cast<size_t>(periodMs) < static_cast<size_t>(periodMs) / 2;
    } else if (i == next) {
      loud = !loud;
      next = i + static_cast<size_t>(syllable(random)) * kRate / 1000;
    }
    out[i] = static_cast<float>((loud ? 1.0 : 0.1) * noise(random));
  }
  return out;
}

// Hands far and near to the estimator block by block, the far end first, as the canceller does;
// the near end holds the far end's echo `delayMs` later, at a third of its level.
std::optional<int> measure(const std::vector<float>& far, int delayMs, double echoGain = 0.3,
                           const std::vector<float>* other = nullptr) {
  EchoDelayEstimator estimator(kRate);
  const size_t delay = static_cast<size_t>(delayMs) * kRate / 1000;
  std::vector<float> near(kBlock);
  for (size_t at = 0; at + kBlock <= far.size(); at += kBlock) {
    estimator.addFar(far.data() + at, kBlock);
    for (size_t i = 0; i < kBlock; ++i) {
      const size_t t = at + i;
      const float echo = t >= delay ? far[t - delay] : 0.0f;
      near[i] = static_cast<float>(echoGain * echo) + (other ? (*other)[t] : 0.0f);
    }
    estimator.addNear(near.data(), kBlock);
  }
  return estimator.estimate();
}

TEST(EchoDelayEstimator, FindsTheEchoDelay) {
  const auto far = talk(4, 1);
  for (int delayMs : {0, 40, 120, 300, 480}) {
    auto found = measure(far, delayMs);
    ASSERT_TRUE(found) << delayMs << " ms";
    EXPECT_NEAR(*found, delayMs, 4) << delayMs << " ms";
  }
}

TEST(EchoDelayEstimator, TakesTheFirstPeakOfARepeatingSignal) {
  // A far end that repeats every 200 ms correlates with its echo at 60 ms and at 260 ms.
  auto found = measure(talk(4, 2, 200), 60);
  ASSERT_TRUE(found);
  EXPECT_NEAR(*found, 60, 4);
}

TEST(EchoDelayEstimator, NothingWithoutAnEchoToFind) {
  const auto far = talk(4, 3);
  const std::vector<float> silence(far.size(), 0.0f);
  const auto talker = talk(4, 4);
  EXPECT_FALSE(measure(silence, 40, 0.3, &talker)) << "a silent far end";
  EXPECT_FALSE(measure(far, 40, 0.0, &talker)) << "a near end without the echo";
  EXPECT_FALSE(measure(talk(1, 5), 40)) << "less than two seconds";
}

}  // namespace
}  // namespace qh
