// The protocol's schema and its checker: the lines a host must accept pass, and a copy of a line
// with one member changed is rejected. (Every line of every end-to-end run is checked by the
// test runner itself, tests/support/subprocess.cc.)
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "capture_core/video_events.h"
#include "helper/emitter.h"
#include "helper/events.h"
#include "helper/mic_watcher.h"
#include "tests/support/protocol_check.h"
#include "tests/support/subprocess.h"

namespace qh::test {
namespace {

// A window as a mic-users event reports it: its title and whether it is on screen.
WindowInfo reportedWindow(std::string title, bool onScreen) {
  WindowInfo window;
  window.title = std::move(title);
  window.onScreen = onScreen;
  return window;
}

// A SHA-256 written in hex has 64 digits. This has to stay above kVideoResult and the valid lines,
// which are built from it at start-up in the order they are written here.
const std::string kSha = std::string(64, 'a');

// The argument is pasted in as raw JSON, so it must be null or a whole object, without quotes
// around it. The fixed numbers agree with each other: 09.042 to 12.142 is 3100 ms, which at 16000
// frames a second gives 49600 frames.
std::string resultLine(const std::string& video) {
  return R"({"type":"result","outputPath":"/home/me/rec/call.wav","backend":"linux-process-tap",)"
         R"("systemAudioScope":"process","startedAt":"2025-03-07T14:05:09.042Z",)"
         R"("endedAt":"2025-03-07T14:05:12.142Z","durationMs":3100,"pausedMs":0,)"
         R"("sampleRate":16000,"frames":49600,"underrunFrames":{"mic":0,"system":12},)"
         R"("droppedFrames":{"mic":0,"system":0},"sha256":")" +
         kSha + R"(","video":)" + video + "}";
}

const std::string kVideoResult = R"({"path":"/Users/me/rec/call.mp4","durationMs":3605120,)"
                                 R"("width":1662,"height":1080,"sha256":")" +
                                 kSha + R"("})";

// Lines of every type as the helper writes them, the video ones exactly as documented.
const std::vector<std::string> kValidLines = {
    R"({"type":"state","state":"starting"})",
    R"({"type":"state","state":"recording","backend":"linux-sink-monitor","startedAt":"2025-03-07T14:05:09.042Z","systemAudioScope":"system"})",
    R"({"type":"state","state":"paused"})",
    R"({"type":"levels","mic":-23.4,"system":-120.0})",
    R"({"type":"device-changed","which":"microphone"})",
    R"({"type":"error","code":"no-input-device","message":"no default input device","fatal":false})",
    R"({"type":"video","state":"recording","target":"window","width":1662,"height":1080})",
    R"({"type":"video","state":"recording","target":"screen","width":1920,"height":1080})",
    R"({"type":"video","state":"unavailable","reason":"no-window"})",
    R"({"type":"video","state":"target-lost"})",
    resultLine("null"),
    resultLine(kVideoResult),
    R"({"type":"mic-users","at":"2025-03-04T09:00:01.250Z","processes":[{"pid":812,"bundleId":"local.demo.meet","name":"Meet","path":"/usr/bin/meet","windows":[{"title":"Weekly sync"},{"title":"Chat","state":"hidden"}]},{"pid":0,"name":"unknown"}]})",
    R"({"type":"permissions","microphone":"granted","systemAudio":"not-determined","calendar":"denied","screenRecording":"granted"})",
    R"({"type":"calendar-events","source":"ics","from":"2025-03-04T09:00:00.000Z","to":"2025-03-04T10:00:00.000Z","events":[{"eventId":"E1","title":"Weekly sync","start":"2025-03-04T09:00:00.000Z","end":"2025-03-04T09:30:00.000Z","allDay":false,"attendees":[{"email":"ann@example.org","name":"Ann Lee","isOrganizer":true,"isSelf":false,"responseStatus":"accepted"}],"meetingLink":"https://meet.google.com/abc-defg-hij","source":"ics","platformGuess":"google-meet","overlapRatio":0.5}]})",
    R"({"type":"error","code":"calendar-unavailable","reason":"no-calendars","message":"no calendars are set up in the desktop calendar","fatal":true})",
};

TEST(ProtocolSchema, AcceptsEveryLineType) {
  for (const auto& line : kValidLines) {
    // protocolLineError returns the reason a line is refused, so an empty optional is the passing
    // result.
    EXPECT_EQ(protocolLineError(line), std::nullopt) << line;
  }
}

// Copies of valid lines, each with one member changed, moved, added or left out.
TEST(ProtocolSchema, RejectsALineWithOneMemberChanged) {
  // Each case is a plain text replacement on one valid line, so the result differs from an
  // accepted line in that one place and a rejection can be put down to it.
  struct Case {
    // Shown when a case fails, as the replaced text alone would not tell which rule was meant.
    const char* what;
    std::string from, to;  // replaced in the line at index `line` of kValidLines
    // Counted from zero: 2 is the paused line, 10 the result with a null video, 15 the calendar
    // error. A line inserted in the middle of kValidLines shifts these, so new lines belong at its
    // end.
    size_t line;
  } cases[] = {
      {"state before type", R"("type":"state","state":"paused")",
       R"("state":"paused","type":"state")", 2},
      {"paused with a backend", R"("paused")", R"("paused","backend":"linux-process-tap")", 2},
      {"recording without its scope", R"(,"systemAudioScope":"system")", "", 1},
      {"a level as text", "-23.4", R"("-23.4")", 3},
      {"below the floor", "-120.0", "-121.0", 3},
      {"a level not rounded", "-23.4", "-23.45", 3},
      {"unknown device", R"("microphone")", R"("input")", 4},
      {"fatal as text", "false", R"("no")", 5},
      {"unknown error code", "no-input-device", "no-device", 5},
      {"video size without target", R"("target":"window",)", "", 6},
      {"odd video width", "1662", "1663", 6},
      {"video recording with a pid", R"(,"height":1080)", R"(,"height":1080,"pid":42)", 6},
      {"unknown reason", "no-window", "No-Window", 8},
      {"target-lost with a reason", R"("target-lost")", R"("target-lost","reason":"no-window")", 9},
      {"result without video", R"(,"video":null)", "", 10},
      {"video result without its hash", R"(,"sha256":")" + kSha + R"("})", "}", 11},
      {"counts swapped", R"({"mic":0,"system":12})", R"({"system":12,"mic":0})", 10},
      {"short hash", kSha, kSha.substr(1), 10},
      {"relative path", R"("/home/me/rec/call.wav")", R"("rec/call.wav")", 10},
      {"local time", "09:00:01.250Z", "09:00:01.250+01:00", 12},
      {"a null path", R"(,"path":"/usr/bin/meet")", R"(,"path":null)", 12},
      {"window state other than hidden", R"("state":"hidden")", R"("state":"minimised")", 12},
      {"a permission as a boolean", R"("calendar":"denied")", R"("calendar":false)", 13},
      {"link before location order", R"("meetingLink":"https://meet.google.com/abc-defg-hij")",
       R"("meetingLink":"https://meet.google.com/abc-defg-hij","location":"Room 1")", 14},
      {"overlap of zero", R"("overlapRatio":0.5)", R"("overlapRatio":0)", 14},
      {"overlap not rounded", R"("overlapRatio":0.5)", R"("overlapRatio":0.3333)", 14},
      {"upper-case address", "ann@example.org", "Ann@example.org", 14},
      {"unknown calendar reason", R"("no-calendars")", R"("no-calendar")", 15},
      {"a member twice", R"("fatal":true})", R"("fatal":true,"fatal":true})", 15},
  };
  for (const auto& c : cases) {
    // A copy, so that one case does not spoil the line for the next. An index past the end throws
    // here.
    std::string line = kValidLines.at(c.line);
    // Only the first occurrence is replaced, so the text must lead to the right place. The result
    // with a video holds two hashes; the case that removes the inner one includes the closing
    // brace after it, which the outer hash does not have.
    auto at = line.find(c.from);
    // Without a match the line would stay valid and the check below would fail for a misleading
    // reason. This ends the whole test, so later cases do not run.
    ASSERT_NE(at, std::string::npos) << c.what;
    line.replace(at, c.from.size(), c.to);
    EXPECT_NE(protocolLineError(line), std::nullopt) << c.what << ": " << line;
  }
}

TEST(ProtocolSchema, RejectsWhatIsNotOneCompactObject) {
  // In turn: nothing at all, an array, an object without a type, an unknown type, a space before
  // the object, and NaN, which is not a JSON number.
  for (std::string line :
       {"", "[]", R"({"state":"paused"})", R"({"type":"pause"})",
        R"( {"type":"state","state":"paused"})", R"({"type":"levels","mic":NaN,"system":-3.0})"}) {
    EXPECT_NE(protocolLineError(line), std::nullopt) << line;
  }
}

// The program's own encoders, also of the lines no end-to-end run writes yet (the video ones).
TEST(ProtocolSchema, TheEncodersWriteIt) {
  // The ordered JSON type keeps members in the order the encoders add them. The checker looks at
  // that order, and a type that sorts its keys would lose it.
  std::vector<nlohmann::ordered_json> events = {
      toJson(VideoEvent::recording(VideoTarget::window(4242), PixelSize{1662, 1080})),
      toJson(VideoEvent::recording(VideoTarget::screen(), PixelSize{1920, 1080})),
      toJson(VideoEvent::targetLost()),
      StateEvent{"paused", {}, {}, {}}.toJson(),
      StateEvent{"recording", "linux-process-tap", "2025-03-07T14:05:09.042Z", "process"}.toJson(),
      LevelsEvent{-23.4, -120.0}.toJson(),
      DeviceChangedEvent{"output"}.toJson(),
      ErrorEvent{"internal", "microphone engine failed to start: 5", false}.toJson(),
      MicUsersEvent{"2025-03-04T09:00:01.250Z",
                    {{0, {}, "unknown", {}, {}},
                     {812, "local.demo.meet", "Meet", "/usr/bin/meet",
                      std::vector<WindowInfo>{reportedWindow("Weekly sync", true),
                                              reportedWindow("Chat", false)}}}}
          .toJson(),
  };
  // Going through the full list means a reason added there is also checked against the schema.
  for (VideoUnavailableReason reason : kAllVideoUnavailableReasons) {
    events.push_back(toJson(VideoEvent::unavailable(reason)));
  }
  // The values go in by position, so their order must follow the struct. 148800 frames are 3100 ms
  // at 48000 frames a second. The last, empty value is the video.
  ResultEvent result{"/home/me/call.wav",
                     "unknown",
                     "system",
                     "2025-03-07T14:05:09.042Z",
                     "2025-03-07T14:05:12.142Z",
                     3100,
                     0,
                     48000,
                     148800,
                     {0, 12},
                     {0, 0},
                     kSha,
                     {}};
  // Encoded before the video is set. The member must still be written, as null, because a result
  // line without it is rejected.
  events.push_back(result.toJson());
  // The same result again, now with a video object in place of null.
  result.video = NullableVideoResult(VideoResult{"/home/me/call.mp4", 3100, 1662, 1080, kSha});
  events.push_back(result.toJson());
  for (const auto& event : events) {
    auto line = Emitter::encode(event);
    // Encoding can come back empty, so this stops the test before the line is dereferenced.
    ASSERT_TRUE(line) << event.dump();
    EXPECT_EQ(protocolLineError(*line), std::nullopt) << *line;
  }
}

// Every code the sources raise is one the schema (and so a host) knows.
TEST(ProtocolSchema, NamesEveryErrorCodeTheSourcesRaise) {
  std::ifstream schemaFile(sourceDir() + "/schema/quillon-helper.schema.json");
  // A schema file that cannot be opened gives empty input, which makes the parse throw and the
  // test fail.
  auto schema = nlohmann::json::parse(schemaFile);
  // If this path no longer exists in the schema, the lookup yields null, which has no elements,
  // and every code found below is then reported as unknown.
  const auto& known = schema["$defs"]["error"]["properties"]["code"]["enum"];
  // Captures the code only where it is a literal directly after the opening bracket, made of
  // lower-case letters and hyphens. A code passed through a variable is not seen by this test.
  const std::regex raised(R"re(HelperError\("([a-z-]+)")re");
  size_t found = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sourceDir() + "/src")) {
    auto ext = entry.path().extension();
    if (ext != ".cc" && ext != ".h") {
      continue;
    }
    std::ifstream in(entry.path());
    // The matches below point into this string, so it must stay alive and unchanged while they are
    // used.
    std::string text((std::istreambuf_iterator<char>(in)), {});
    for (std::sregex_iterator it(text.begin(), text.end(), raised), end; it != end; ++it) {
      ++found;
      EXPECT_NE(std::find(known.begin(), known.end(), (*it)[1].str()), known.end())
          << (*it)[1] << " in " << entry.path();
    }
  }
  EXPECT_GT(found, 0u);  // the pattern still finds the raising sites
}

// A real line of the helper, and a copy of it with one member changed.
TEST(ProtocolSchema, ChecksTheHelpersOwnLines) {
  // Without an output path the command ends with exit code 2 but still writes a protocol line, so
  // this test needs no sound server.
  auto r = run({helperBinary(), "record"});
  ASSERT_EQ(r.exitCode, 2);
  std::string line = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(protocolLineError(line), std::nullopt) << line;
  std::string changed = line;
  auto at = changed.find(R"("fatal":true)");
  ASSERT_NE(at, std::string::npos) << line;
  // 12 is the length of the text searched for, quotes and colon included. The number 1 in place of
  // true is still valid JSON, so only the schema's type rule can refuse it.
  changed.replace(at, 12, R"("fatal":1)");
  EXPECT_NE(protocolLineError(changed), std::nullopt) << changed;
  // The decision is made from the arguments alone: help text is not held to the schema, while
  // record is, even when it fails as above.
  EXPECT_FALSE(writesProtocol({helperBinary(), "--help"}));
  EXPECT_TRUE(writesProtocol({helperBinary(), "record"}));
}

}  // namespace
}  // namespace qh::test
