/*
 * Checks the JSON text that the helper's event types produce when Emitter::encode serialises them.
 * Each case builds an event struct, turns it into an ordered_json and compares the encoded string
 * with a literal, so a renamed member, a changed order or a different number format fails the
 * comparison. The result event is encoded twice, without and with a video. The last test covers
 * the duration calculation on its own, without any JSON.
 */
#include "helper/events.h"

#include <gtest/gtest.h>

#include "helper/emitter.h"

namespace qh {
namespace {

using namespace std::chrono;

// The comparison is on text rather than on parsed JSON, because ordered_json keeps insertion order
// and that order is part of what is checked. A StateEvent built from the state alone must produce
// just type and state, with no null or empty members for backend, start time and scope.
TEST(Events, EncodeMembersInWireOrderLeavingAbsentOnesOut) {
  struct Case {
    nlohmann::ordered_json event;
    const char* line;
  } cases[] = {
      {StateEvent{"starting"}.toJson(), R"({"type":"state","state":"starting"})"},
      {StateEvent{"paused"}.toJson(), R"({"type":"state","state":"paused"})"},
      {StateEvent{"recording", "linux-process-tap", "2025-03-07T14:05:09.042Z", "process"}.toJson(),
       R"({"type":"state","state":"recording","backend":"linux-process-tap",)"
       R"("startedAt":"2025-03-07T14:05:09.042Z","systemAudioScope":"process"})"},
      {LevelsEvent{-23.4, -61.2}.toJson(), R"({"type":"levels","mic":-23.4,"system":-61.2})"},
      {LevelsEvent{-120.0, 0.0}.toJson(), R"({"type":"levels","mic":-120.0,"system":0.0})"},
      {DeviceChangedEvent{"output"}.toJson(), R"({"type":"device-changed","which":"output"})"},
      {ErrorEvent{"bad-arguments", "--out is required", true}.toJson(),
       R"({"type":"error","code":"bad-arguments","message":"--out is required","fatal":true})"},
      {ErrorEvent{"no-input-device", "no default input device", false}.toJson(),
       R"({"type":"error","code":"no-input-device","message":"no default input device","fatal":false})"},
  };
  // Whole levels must keep their fraction on the wire: -120.0 and 0.0 are expected as written, not
  // as -120 and 0.
  for (const auto& c : cases) EXPECT_EQ(Emitter::encode(c.event), c.line);
}

// Unlike the optional members of a state event, a missing video is still written, as an explicit
// null, so the member is present in both encodings.
TEST(Events, ResultWritesVideoAsNullWhenAbsentAndAsObjectOtherwise) {
  // The numbers agree with each other: from 09.042 to 11.041 is 1999 ms, and 1999 ms at 48 frames
  // per ms is 95952 frames. The underrun and dropped pairs are {mic, system}; 10 and 3 sit on
  // opposite sides so that a swap would show.
  ResultEvent result{"/tmp/a b/c.wav",
                     "linux-sink-monitor",
                     "system",
                     "2025-03-07T14:05:09.042Z",
                     "2025-03-07T14:05:11.041Z",
                     1999,
                     0,
                     48000,
                     95952,
                     {10, 0},
                     {0, 3},
                     std::string(64, 'a'),
                     NullableVideoResult(std::nullopt)};
  // Stops right after the comma that follows sha256, so both expectations add just the video
  // member and the closing brace.
  const std::string head =
      R"({"type":"result","outputPath":"/tmp/a b/c.wav","backend":"linux-sink-monitor",)"
      R"("systemAudioScope":"system","startedAt":"2025-03-07T14:05:09.042Z",)"
      R"("endedAt":"2025-03-07T14:05:11.041Z","durationMs":1999,"pausedMs":0,)"
      R"("sampleRate":48000,"frames":95952,"underrunFrames":{"mic":10,"system":0},)"
      R"("droppedFrames":{"mic":0,"system":3},"sha256":")" +
      std::string(64, 'a') + R"(",)";
  EXPECT_EQ(Emitter::encode(result.toJson()), head + R"("video":null})");
  // The same result object is reused with its video replaced, so everything before the video
  // member must encode exactly as before.
  result.video = NullableVideoResult(
      VideoResult{"/Users/me/rec/call.mp4", 3605120, 1662, 1080, std::string(64, 'b')});
  EXPECT_EQ(Emitter::encode(result.toJson()),
            head +
                R"("video":{"path":"/Users/me/rec/call.mp4","durationMs":3605120,)"
                R"("width":1662,"height":1080,"sha256":")" +
                std::string(64, 'b') + R"("}})");
}

// The three factories fill different members: a recording has target and size, an unavailable
// video has a reason, and a lost target has neither. Window id 4242 must not appear in the output;
// the target is written as the plain word "window".
TEST(Events, VideoEventsWriteOnlyTheirOwnMembers) {
  struct Case {
    VideoEvent event;
    const char* line;
  } cases[] = {
      {VideoEvent::recording(VideoTarget::window(4242), {1662, 1080}),
       R"({"type":"video","state":"recording","target":"window","width":1662,"height":1080})"},
      {VideoEvent::recording(VideoTarget::screen(), {1920, 1080}),
       R"({"type":"video","state":"recording","target":"screen","width":1920,"height":1080})"},
      {VideoEvent::unavailable(VideoUnavailableReason::noWindow),
       R"({"type":"video","state":"unavailable","reason":"no-window"})"},
      {VideoEvent::unavailable(VideoUnavailableReason::permissionDenied),
       R"({"type":"video","state":"unavailable","reason":"permission-denied"})"},
      {VideoEvent::targetLost(), R"({"type":"video","state":"target-lost"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Emitter::encode(toJson(c.event)), c.line);
}

// Truncation differs from rounding at 1999.9 ms, which gives 1999 and not 2000, and from flooring
// at -1.5 ms, which gives -1 and not -2. An end before the start is therefore a small negative
// number, not an error.
TEST(Events, DurationIsTruncatedTowardZero) {
  system_clock::time_point start(seconds(1741356309));
  EXPECT_EQ(durationMsBetween(start, start + microseconds(1999900)), 1999);
  EXPECT_EQ(durationMsBetween(start, start + microseconds(999)), 0);
  EXPECT_EQ(durationMsBetween(start, start - microseconds(1500)), -1);
}

}  // namespace
}  // namespace qh
