#include "capture_core/stream_mixer.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(StreamMixerTest, SumsAlignedInputsAndWaitsForTheSlower) {
  StreamMixer mixer(2, 2, 100);
  const float a[] = {0.1f, 0.2f, 0.3f, 0.4f};  // two stereo frames
  const float b[] = {1.0f, 2.0f};              // one
  EXPECT_TRUE(mixer.push(0, a, 2).empty());    // b has nothing yet
  EXPECT_EQ(mixer.push(1, b, 1), (std::vector<float>{1.1f, 2.2f}));
  EXPECT_EQ(mixer.push(1, b, 1), (std::vector<float>{1.3f, 2.4f}));
}

TEST(StreamMixerTest, StalledInputHoldsOthersBackAtMostTheLag) {
  StreamMixer mixer(1, 2, 4);
  std::vector<float> ones(10, 1.0f);
  // Input 1 never delivers: after the lag, input 0 flows with silence for input 1.
  EXPECT_TRUE(mixer.push(0, ones.data(), 4).empty());
  EXPECT_EQ(mixer.push(0, ones.data(), 2), std::vector<float>(2, 1.0f));
  EXPECT_EQ(mixer.push(0, ones.data(), 3), std::vector<float>(3, 1.0f));
  // When it resumes, it joins behind the frames already held (4 of input 0).
  const float two[] = {2, 2, 2, 2, 2};
  EXPECT_EQ(mixer.push(1, two, 5), std::vector<float>(4, 3.0f));
}

TEST(StreamMixerTest, OneInputPassesThrough) {
  StreamMixer mixer(1, 1, 4);
  const float x[] = {0.5f, -0.5f, 0.25f};
  EXPECT_EQ(mixer.push(0, x, 3), (std::vector<float>{0.5f, -0.5f, 0.25f}));
  EXPECT_TRUE(mixer.push(5, x, 3).empty());  // no such input
}

}  // namespace
}  // namespace qh
