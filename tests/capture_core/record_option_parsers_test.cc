/*
 * Runs tables of option values through the capture and video option parsers and the path helpers
 * they are used with, comparing whole results or exact error texts. Parsers report only one error,
 * so cases with two bad values pin down which check comes first. Paths are treated purely as text:
 * the folders named here need not exist, and the working directory is passed in as an argument.
 */
#include <gtest/gtest.h>

#include <string>

#include "capture_core/capture_request.h"
#include "capture_core/path_text.h"
#include "capture_core/video_options.h"

namespace qh {
namespace {

std::string repeat(const std::string& unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

// Compared word for word, so a change to the parser's text has to be made here too.
const std::string kPidMessage = "--capture-pid must be a positive integer";
const std::string kAppMessage = "--capture-app must be 1 to 512 characters";

TEST(CaptureRequestParse, ReadsPidAndAppOrNamesTheFirstBadOne) {
  // The limit of 512 counts characters as a reader sees them. This one is 3 bytes, so 512 of them
  // are 1536 bytes and 1024 code points and still pass.
  const std::string accented = "e\xCC\x81";  // e + combining acute: one character, two code points
  // Three emoji held together by two zero-width joiners: five code points and 18 bytes that count
  // as one character. A limit on bytes or code points would reject 512 of these.
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one emoji
  struct Case {
    OptionValues values;
    // Either the parsed request or the error. Options that belong to other parsers are ignored,
    // and absent ones leave an empty request. The pid must fit a signed 32-bit integer: 2147483647
    // passes and 2147483648 fails, and 4294967296 must not wrap round to 0 or any other value.
    std::variant<CaptureRequest, CaptureArgumentError> want;
  } cases[] = {
      {{}, CaptureRequest{}},
      {{{"--out", "a.wav"}, {"--video-fps", "60"}}, CaptureRequest{}},
      {{{"--capture-pid", "+42"}}, CaptureRequest{42, std::nullopt}},
      {{{"--capture-pid", "2147483647"}}, CaptureRequest{2147483647, std::nullopt}},
      {{{"--capture-pid", "0"}}, CaptureArgumentError{kPidMessage}},
      {{{"--capture-pid", "-1"}}, CaptureArgumentError{kPidMessage}},
      {{{"--capture-pid", "2147483648"}}, CaptureArgumentError{kPidMessage}},
      {{{"--capture-pid", "4294967296"}}, CaptureArgumentError{kPidMessage}},
      {{{"--capture-pid", ""}}, CaptureArgumentError{kPidMessage}},
      {{{"--capture-pid", "12a"}}, CaptureArgumentError{kPidMessage}},
      {{{"--capture-pid", "42"}, {"--capture-app", "us.zoom.xos"}},
       CaptureRequest{42, "us.zoom.xos"}},
      // Stored as given: no trimming, no case change.
      {{{"--capture-app", " Com.Example "}}, CaptureRequest{std::nullopt, " Com.Example "}},
      {{{"--capture-app", std::string(512, 'a')}},
       CaptureRequest{std::nullopt, std::string(512, 'a')}},
      {{{"--capture-app", std::string(513, 'a')}}, CaptureArgumentError{kAppMessage}},
      {{{"--capture-app", repeat(accented, 512)}},
       CaptureRequest{std::nullopt, repeat(accented, 512)}},
      {{{"--capture-app", repeat(accented, 513)}}, CaptureArgumentError{kAppMessage}},
      {{{"--capture-app", repeat(family, 512)}}, CaptureRequest{std::nullopt, repeat(family, 512)}},
      {{{"--capture-app", ""}}, CaptureArgumentError{kAppMessage}},
      // The pid is checked first.
      {{{"--capture-pid", "0"}, {"--capture-app", ""}}, CaptureArgumentError{kPidMessage}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Values are cut to 20 bytes to keep a failure message short, as some cases are thousands of
    // bytes long.
    for (const auto& [k, v] : c.values) shown += k + "=" + v.substr(0, 20) + " ";
    EXPECT_EQ(CaptureRequest::parse(c.values), c.want) << shown;
  }
  EXPECT_TRUE(CaptureRequest{}.isEmpty());
  EXPECT_FALSE((CaptureRequest{std::nullopt, "x"}.isEmpty()));
}

// A number takes an optional plus sign and must lie between 1 and 2147483647. The word is matched
// exactly, so a capital letter or a leading space is refused, and so is the event name "window".
TEST(VideoTargetParse, ScreenOrAPositiveProcessId) {
  EXPECT_EQ(VideoTarget::parse("screen"), VideoTarget::screen());
  EXPECT_EQ(VideoTarget::parse("+7"), VideoTarget::window(7));
  EXPECT_EQ(VideoTarget::parse("2147483647"), VideoTarget::window(2147483647));
  for (const char* bad : {"Screen", "0", "-3", "12a", "", "2147483648", " 5", "window"}) {
    EXPECT_EQ(VideoTarget::parse(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(VideoTarget::screen().eventName(), "screen");
  EXPECT_EQ(VideoTarget::window(3).eventName(), "window");
  // The process id is part of equality, although both targets share one event name.
  EXPECT_NE(VideoTarget::window(3), VideoTarget::window(4));
}

// Going through the list of all qualities means that a value added there is checked for the round
// trip as well.
TEST(VideoQualityRaw, RoundTripsExactTextOnly) {
  EXPECT_EQ(kAllVideoQualities, (std::array{VideoQuality::p1080, VideoQuality::p720}));
  for (VideoQuality q : kAllVideoQualities) EXPECT_EQ(videoQualityFromRaw(rawValue(q)), q);
  EXPECT_EQ(rawValue(VideoQuality::p720), "720p");
  for (const char* bad : {"1080P", "1080", "480p", ""}) {
    EXPECT_EQ(videoQualityFromRaw(bad), std::nullopt) << bad;
  }
}

// The path is the typed one behind the working directory, "." and ".." kept.
TEST(VideoOptionsParse, ChecksInOrderAndTakesThePathBehindTheWorkingDirectory) {
  using Values = OptionValues;
  const std::string cwd = "/home/u/work";
  // The expected path is the typed text simply joined to the directory, so "./v.mp4" stays
  // "/home/u/work/./v.mp4". Normalising serves the comparison with the audio path and must not
  // leak into the result.
  auto video = [](std::string out, VideoTarget target, VideoQuality quality, int64_t fps) {
    return VideoOptions::ParseResult(
        std::optional<VideoOptions>(VideoOptions{"/home/u/work/" + out, target, quality, fps}));
  };
  // An empty optional is a success meaning no video, distinct from an error. It is the result when
  // --video-out is absent and the quality and frame rate are valid, even if a target is given.
  const VideoOptions::ParseResult none = std::optional<VideoOptions>();
  auto error = [](const char* message) {
    return VideoOptions::ParseResult(VideoArgumentError{message});
  };
  // Quality is checked before frame rate, and both before the target and even without --video-out.
  // An empty path is reported before a missing target. Left out, quality is 1080p and frame rate
  // 15; "030" reads as 30. The two outputs are compared after normalising: "../work/x/../a.wav"
  // becomes /home/u/work/a.wav and clashes with "/home/u/work//a.wav", while "REC/a.wav" and
  // "rec/a.wav" count as different files.
  struct Case {
    Values values;
    std::string audioOut;
    VideoOptions::ParseResult want;
  } cases[] = {
      {{}, "a.wav", none},
      {{{"--video-quality", "1080p"}}, "a.wav", none},
      {{{"--video-quality", "720p"}, {"--video-fps", "30"}, {"--video-target", "9"}},
       "a.wav",
       none},
      {{{"--video-fps", "60"}}, "a.wav", error("--video-fps must be 15 or 30")},
      {{{"--video-fps", ""}, {"--video-out", "v.mp4"}},
       "a.wav",
       error("--video-fps must be 15 or 30")},
      {{{"--video-quality", "4k"}, {"--video-fps", "60"}},
       "a.wav",
       error("--video-quality must be 1080p or 720p")},
      {{{"--video-fps", "60"}, {"--video-target", "0"}},
       "a.wav",
       error("--video-fps must be 15 or 30")},
      {{{"--video-out", "v.mp4"}}, "a.wav", error("--video-target is required with --video-out")},
      {{{"--video-out", "v.mp4"}, {"--video-target", "0"}},
       "a.wav",
       error("--video-target must be a process id or screen")},
      {{{"--video-out", ""}, {"--video-target", "screen"}},
       "a.wav",
       error("--video-out needs a path")},
      {{{"--video-out", ""}}, "a.wav", error("--video-out needs a path")},
      {{{"--video-out", "./rec/../rec/a.wav"}, {"--video-target", "screen"}},
       "rec/a.wav",
       error("--video-out must differ from --out")},
      {{{"--video-out", "/home/u/work/a.wav"}, {"--video-target", "screen"}},
       "./a.wav",
       error("--video-out must differ from --out")},
      {{{"--video-out", "../work/x/../a.wav"}, {"--video-target", "screen"}},
       "/home/u/work//a.wav",
       error("--video-out must differ from --out")},
      {{{"--video-out", "REC/a.wav"}, {"--video-target", "screen"}},
       "rec/a.wav",
       video("REC/a.wav", VideoTarget::screen(), VideoQuality::p1080, 15)},
      {{{"--video-out", "clip.mov"}, {"--video-target", "screen"}},
       "a.wav",
       video("clip.mov", VideoTarget::screen(), VideoQuality::p1080, 15)},
      {{{"--video-out", "./v.mp4"},
        {"--video-target", "+42"},
        {"--video-quality", "720p"},
        {"--video-fps", "030"}},
       "a.wav",
       video("./v.mp4", VideoTarget::window(42), VideoQuality::p720, 30)},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.values) shown += k + "=" + v + " ";
    // The audio path is made absolute first, with the same working directory, so that the parser
    // compares like with like.
    EXPECT_EQ(VideoOptions::parse(c.values, PathText::absolute(c.audioOut, cwd), cwd), c.want)
        << shown << "out=" << c.audioOut;
  }
}

// Joining and normalising are separate steps: absolute() leaves "." and ".." in place and adds no
// second slash when the directory is "/". An absolute path is returned as it came.
TEST(PathText, AbsoluteAndStandardisedAreTextual) {
  EXPECT_EQ(PathText::absolute("a.wav", "/w"), "/w/a.wav");
  EXPECT_EQ(PathText::absolute("a.wav", "/"), "/a.wav");
  EXPECT_EQ(PathText::absolute("../a.wav", "/w/x"), "/w/x/../a.wav");
  EXPECT_EQ(PathText::absolute("/abs/./a.wav", "/w"), "/abs/./a.wav");
  // A working directory that could not be read: the path names what the process would open.
  EXPECT_EQ(PathText::absolute("rec/a.wav", ""), "rec/a.wav");
  // A ".." removes the name before it. At the root there is nothing to remove, so
  // "/a/b/../../../c" ends as "/c", but a relative path has to keep the surplus: "a/../.." becomes
  // "..". A path with nothing left becomes ".".
  struct Case {
    const char* path;
    const char* standard;
  } cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"/..", "/"},
      {"/a/b/..", "/a"},
      {"//a//b/", "/a/b"},
      {"/", "/"},
      {"a/../..", ".."},
      {"./a", "a"},
      {"", "."},
      {"/a/b/../../../c", "/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathText::standardised(c.path), c.standard) << c.path;
}

// Bytes that form no valid UTF-8 are written one by one, so the two bytes of a cut-off sequence
// give two escapes. Valid text passes unchanged, whatever its sequence length.
TEST(PathTextEscapedBytes, KeepsUtf8AndWritesEveryOtherByteInHex) {
  // A doubled backslash in the expected text is one literal backslash in the output, while a
  // single one in front of xC3 is a real byte.
  const struct {
    std::string path;
    std::string escaped;
  } cases[] = {
      {"/tmp/a b/c.wav", "/tmp/a b/c.wav"},
      {"/tmp/caf\xC3\xA9.wav", "/tmp/caf\xC3\xA9.wav"},
      {"/tmp/\xFF.wav", "/tmp/\\xFF.wav"},
      {"/tmp/caf\xE9.wav", "/tmp/caf\\xE9.wav"},           // Latin-1
      {"/tmp/\xE2\x82.wav", "/tmp/\\xE2\\x82.wav"},        // cut short
      {"/tmp/\xC0\xAF", "/tmp/\\xC0\\xAF"},                // overlong
      {"/tmp/\xF0\x9F\x8E\x99", "/tmp/\xF0\x9F\x8E\x99"},  // a whole 4-byte sequence
  };
  for (const auto& c : cases) EXPECT_EQ(PathText::escapedBytes(c.path), c.escaped) << c.path;
}

}  // namespace
}  // namespace qh
