/*
 * Checks two pieces of time arithmetic: how many audio frames are owed at a given elapsed time,
 * and how elapsed time splits into active and paused spans. The scheduler holds frames back by a
 * latency until a final call, and remembers in writtenFrames what it has already handed out. All
 * times are plain nanosecond arguments, so nothing here sleeps or reads a real clock.
 */
#include "capture_core/frame_scheduler.h"

#include <gtest/gtest.h>

#include "capture_core/active_clock.h"

namespace qh {
namespace {

TEST(FrameScheduler, LatencyFrames) {
  EXPECT_EQ(FrameScheduler(16000, 0.3).latencyFrames, 4800);
  EXPECT_EQ(FrameScheduler(48000, 0.3).latencyFrames, 14400);
  EXPECT_EQ(FrameScheduler(44100, 0.3).latencyFrames, 13230);
}

// The latency of 4800 frames is subtracted unless the call is final, and the result stops at 0:
// 200 ms is 3200 frames, less than the latency, so 0. 123,456,700 ns is 1975.3 frames and gives
// 1975.
TEST(FrameScheduler, TargetFrames) {
  const FrameScheduler s(16000, 0.3);
  struct Case {
    uint64_t nanos;
    bool final;
    int64_t frames;
  };
  const Case cases[] = {{1'000'000'000, false, 11200}, {1'000'000'000, true, 16000},
                        {200'000'000, false, 0},       {200'000'000, true, 3200},
                        {123'456'700, true, 1975},     {0, true, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(s.targetFrames(c.nanos, c.final), c.frames) << c.nanos << " final " << c.final;
  }
}

// The calls share state, so their order matters. After the final call 16000 frames are written; at
// 1.2 s the target is 19200 - 4800 = 14400, still behind, so 0 are due. At 1.4 s it is 17600, so
// 1600 are due.
TEST(FrameScheduler, DueCatchesUpOnFinalThenWaitsOutTheLatency) {
  FrameScheduler s(16000, 0.3);
  EXPECT_EQ(s.due(1'000'000'000, false), 11200);
  EXPECT_EQ(s.due(1'000'000'000, true), 4800);
  EXPECT_EQ(s.due(1'200'000'000, false), 0);
  EXPECT_EQ(s.writtenFrames, 16000);
  EXPECT_EQ(s.due(1'400'000'000, false), 1600);
  EXPECT_EQ(s.due(100, false), 0) << "an earlier time never lowers writtenFrames";
  EXPECT_EQ(s.writtenFrames, 17600);
}

TEST(ActiveClock, NeverStarted) {
  ActiveClock clock;
  EXPECT_EQ(clock.active(5000), 0u);
  EXPECT_EQ(clock.pausedNanos(5000), 0u);
  EXPECT_FALSE(clock.pause(5000));
  EXPECT_FALSE(clock.resume(6000));
  EXPECT_FALSE(clock.isPaused());
}

// Active time is the finished segments plus the running one: 1000 to 5000 gives 4000, and 10000 to
// 12000 adds 2000.
TEST(ActiveClock, PauseAndResume) {
  ActiveClock clock;
  clock.start(1000);
  EXPECT_EQ(clock.active(500), 0u) << "a time before the segment start is a span of 0";
  EXPECT_TRUE(clock.pause(5000));
  EXPECT_FALSE(clock.pause(6000));
  EXPECT_TRUE(clock.isPaused());
  EXPECT_EQ(clock.active(9000), 4000u);
  EXPECT_EQ(clock.pausedNanos(9000), 4000u);
  EXPECT_TRUE(clock.resume(10000));
  EXPECT_FALSE(clock.isPaused());
  EXPECT_EQ(clock.active(12000), 6000u);
  EXPECT_EQ(clock.pausedNanos(12000), 5000u);
  EXPECT_EQ(clock.active(11000) + clock.pausedNanos(11000), 11000u - 1000u);
  EXPECT_FALSE(clock.resume(13000));
  EXPECT_EQ(clock.active(9000), 4000u) << "before the new segment: the finished segments only";
}

// A new start drops the earlier 100 ns segment as well as the pause, so only 1000 to 5000 counts.
TEST(ActiveClock, StartOnPausedClockBeginsAgain) {
  ActiveClock clock;
  clock.start(0);
  clock.pause(100);
  clock.start(1000);
  EXPECT_FALSE(clock.isPaused());
  EXPECT_EQ(clock.pausedNanos(5000), 0u);
  EXPECT_EQ(clock.active(5000), 4000u);
}

}  // namespace
}  // namespace qh
