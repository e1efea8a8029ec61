/*
 * Drives the video recording state machine with hand-made timestamps and checks which pictures are
 * appended and which events are reported. A machine begins in starting, records after started(),
 * and ends in stopped or unavailable, from which nothing leads back. New frames and keepalives
 * both ask for a decision and share the time of the last append, while pausing and the loss of a
 * window only hold pictures back. No clock is read: the caller passes the time in nanoseconds, so
 * the tests are exact to one nanosecond.
 */
#include "capture_core/video_state_machine.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

using Decision = VideoStateMachine::Decision;
using Status = VideoStateMachine::Status;

constexpr uint64_t kSecond = 1'000'000'000;

TEST(VideoUnavailableReason, RawValuesRoundTripByExactMatch) {
  const char* raws[] = {"permission-denied", "no-window", "encoder-failed", "unsupported-os",
                        "stopped-by-user"};
  // The index ties the two lists together, so a new reason needs its raw string at the same
  // position in raws.
  for (size_t i = 0; i < kAllVideoUnavailableReasons.size(); ++i) {
    EXPECT_EQ(rawValue(kAllVideoUnavailableReasons[i]), raws[i]);
    EXPECT_EQ(videoUnavailableReasonFromRaw(raws[i]), kAllVideoUnavailableReasons[i]);
  }
  EXPECT_EQ(videoUnavailableReasonFromRaw("No-Window"), std::nullopt);
  EXPECT_EQ(videoUnavailableReasonFromRaw(""), std::nullopt);
}

// The interval is one second divided by the rate, rounded down: 1,000,000,000 / 30 gives
// 33,333,333. Rates below 1 count as 1, which also avoids a division by zero.
TEST(VideoStateMachine, FrameIntervalFromFps) {
  struct Case {
    int64_t fps;
    uint64_t interval;
  } cases[] = {{30, 33'333'333}, {15, 66'666'666}, {0, kSecond}, {-4, kSecond}, {1, kSecond}};
  for (const Case& c : cases) {
    EXPECT_EQ(VideoStateMachine(VideoTarget::screen(), c.fps, kSecond).frameIntervalNanos(),
              c.interval)
        << c.fps;
  }
}

// Five seconds would be far beyond either interval, so the drops come from the state alone.
TEST(VideoStateMachine, NothingIsAppendedBeforeStarted) {
  VideoStateMachine m(VideoTarget::window(42), 30, kSecond);
  EXPECT_EQ(m.status(), Status::starting);
  EXPECT_EQ(m.frame(5 * kSecond, false), Decision::drop());
  EXPECT_EQ(m.keepalive(5 * kSecond, false), Decision::drop());
  EXPECT_TRUE(m.targetLost().empty());
  EXPECT_FALSE(m.hasFrames());
}

TEST(VideoStateMachine, FramesAreThinnedToHalfAnInterval) {
  VideoStateMachine m(VideoTarget::window(42), 30, kSecond);
  EXPECT_EQ(m.started({1662, 1080}),
            std::vector<VideoEvent>{VideoEvent::recording(VideoTarget::window(42), {1662, 1080})});
  EXPECT_TRUE(m.started({2, 2}).empty()) << "a second start is ignored";
  EXPECT_EQ(m.size(), (PixelSize{1662, 1080}));
  EXPECT_FALSE(m.hasFrames());
  EXPECT_EQ(m.frame(7, false), Decision::append(7)) << "the first frame whatever its time";
  EXPECT_TRUE(m.hasFrames());
  // Half of 33,333,333 rounds down to 16,666,666, the smallest gap accepted. Allowing half an
  // interval lets slightly early frames through. The gap runs from the last appended frame: the
  // drop here does not move it, or the next frame, one nanosecond later, would be dropped too.
  EXPECT_EQ(m.frame(7 + 16'666'665, false), Decision::drop());
  EXPECT_EQ(m.frame(7 + 16'666'666, false), Decision::append(7 + 16'666'666));
  EXPECT_EQ(m.framesAppended(), 2);
  EXPECT_EQ(m.lastPTS(), 7 + 16'666'666u);
}

TEST(VideoStateMachine, PausedDropsWithoutChangingAnything) {
  VideoStateMachine m(VideoTarget::screen(), 15, kSecond);
  m.started({1920, 1080});
  EXPECT_EQ(m.frame(kSecond, false), Decision::append(kSecond));
  // Both calls would be due after two seconds, so only the pause flag can cause the drops. The
  // last timestamp and the counters must stay as they were.
  EXPECT_EQ(m.frame(3 * kSecond, true), Decision::drop());
  EXPECT_EQ(m.keepalive(3 * kSecond, true), Decision::drop());
  EXPECT_EQ(m.lastPTS(), kSecond);
  EXPECT_EQ(m.framesAppended(), 1);
  EXPECT_EQ(m.keepalivesAppended(), 0);
}

TEST(VideoStateMachine, KeepaliveRepeatsTheLastPictureOnceASecond) {
  VideoStateMachine m(VideoTarget::screen(), 15, kSecond);
  m.started({1920, 1080});
  EXPECT_EQ(m.keepalive(5 * kSecond, false), Decision::drop()) << "nothing to repeat yet";
  EXPECT_FALSE(m.hasFrames());
  EXPECT_EQ(m.frame(5 * kSecond, false), Decision::append(5 * kSecond));
  // A keepalive is due a full second after the last append of either kind. The one at 6 s moves
  // that point, so the next is due at 7 s and not before. Keepalives have their own counter and
  // leave framesAppended() at 1.
  EXPECT_EQ(m.keepalive(6 * kSecond - 1, false), Decision::drop());
  EXPECT_EQ(m.keepalive(6 * kSecond, false), Decision::append(6 * kSecond));
  EXPECT_EQ(m.keepalive(7 * kSecond - 1, false), Decision::drop());
  EXPECT_EQ(m.keepalive(7 * kSecond, false), Decision::append(7 * kSecond));
  EXPECT_EQ(m.keepalivesAppended(), 2);
  EXPECT_EQ(m.framesAppended(), 1);
}

TEST(VideoStateMachine, WindowLossDropsFramesButKeepsTheKeepalive) {
  const VideoTarget target = VideoTarget::window(42);
  VideoStateMachine m(target, 30, kSecond);
  m.started({800, 600});
  m.frame(kSecond, false);
  EXPECT_EQ(m.targetLost(), std::vector<VideoEvent>{VideoEvent::targetLost()});
  EXPECT_TRUE(m.targetLost().empty()) << "lost once until regained";
  EXPECT_FALSE(m.targetPresent());
  EXPECT_EQ(m.frame(3 * kSecond, false), Decision::drop());
  // The last picture is still repeated while the window is gone, so the recording's timeline goes
  // on.
  EXPECT_EQ(m.keepalive(3 * kSecond, false), Decision::append(3 * kSecond));
  // Regaining the window reports recording again with the target and size from started(), so
  // listeners need not remember them.
  EXPECT_EQ(m.targetRegained(), std::vector<VideoEvent>{VideoEvent::recording(target, {800, 600})});
  EXPECT_TRUE(m.targetRegained().empty());
  EXPECT_EQ(m.frame(4 * kSecond, false), Decision::append(4 * kSecond));
  EXPECT_EQ(m.targetLost().size(), 1u) << "can be lost again";
}

TEST(VideoStateMachine, TheScreenIsNeverLost) {
  VideoStateMachine m(VideoTarget::screen(), 30, kSecond);
  m.started({1920, 1080});
  EXPECT_TRUE(m.targetLost().empty());
  EXPECT_TRUE(m.targetPresent());
  EXPECT_TRUE(m.targetRegained().empty());
}

// A failure is reported once, and the first final state wins: stop() does not turn unavailable
// into stopped, and a late failure does not turn stopped into unavailable.
TEST(VideoStateMachine, FinalStatesStayFinal) {
  VideoStateMachine failedAtStart(VideoTarget::window(42), 15, kSecond);
  EXPECT_EQ(failedAtStart.failed(VideoUnavailableReason::noWindow),
            std::vector<VideoEvent>{VideoEvent::unavailable(VideoUnavailableReason::noWindow)});
  EXPECT_TRUE(failedAtStart.failed(VideoUnavailableReason::encoderFailed).empty());
  failedAtStart.stop();
  EXPECT_EQ(failedAtStart.status(), Status::unavailable);
  EXPECT_TRUE(failedAtStart.started({2, 2}).empty());

  VideoStateMachine stopped(VideoTarget::window(42), 15, kSecond);
  stopped.started({640, 480});
  stopped.frame(0, false);
  stopped.stop();
  EXPECT_EQ(stopped.status(), Status::stopped);
  EXPECT_TRUE(stopped.failed(VideoUnavailableReason::encoderFailed).empty());
  EXPECT_TRUE(stopped.targetLost().empty());
  EXPECT_EQ(stopped.frame(kSecond, false), Decision::drop());
  // With the first frame at 0, a keepalive at 5 s would be long overdue; only the stopped state
  // holds it back.
  EXPECT_EQ(stopped.keepalive(5 * kSecond, false), Decision::drop());

  VideoStateMachine failedWhileRecording(VideoTarget::screen(), 15, kSecond);
  failedWhileRecording.started({640, 480});
  EXPECT_EQ(failedWhileRecording.failed(VideoUnavailableReason::stoppedByUser).size(), 1u);
  EXPECT_EQ(failedWhileRecording.frame(0, false), Decision::drop());
}

}  // namespace
}  // namespace qh
