/*
 * Checks the pure calculations behind video capture: the encoded picture size, the bitrates, the
 * choice of window and the windows or processes to leave out of a screen recording. The functions
 * take plain numbers and small structs and keep nothing between calls, so the tables can be read
 * and extended on their own. Many rows sit right at a limit or feed in NaN, infinity, zero or
 * negative values, because the results must stay usable for those too.
 */
#include "capture_core/video_geometry.h"

#include <gtest/gtest.h>

#include <limits>

namespace qh {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(VideoSizing, FitsInsideTheBoundEvenAndNeverEnlarged) {
  struct Case {
    double width, height;
    int64_t maxWidth, maxHeight;
    PixelSize fitted;
  } cases[] = {
      {3024, 1964, 1920, 1080, {1662, 1080}},
      {2880, 1800, 1920, 1080, {1728, 1080}},
      {1512, 982, 1920, 1080, {1512, 982}},
      {1513, 983, 1920, 1080, {1512, 982}},
      {800, 601, 1920, 1080, {800, 600}},
      {5000, 100, 1920, 1080, {1920, 38}},
      {1, 1, 1920, 1080, {2, 2}},
      {0.5, 100, 1920, 1080, {2, 2}},
      {kInf, 100, 1920, 1080, {2, 2}},
      {100, kNaN, 1920, 1080, {2, 2}},
      {-5, 100, 1920, 1080, {2, 2}},
      {3840, 2160, 1280, 720, {1280, 720}},
      {1920, 1080, 0, 0, {2, 2}},
      {1920, 1080, -7, 1080, {2, 2}},
      {1000, 1000, 3, 1000, {2, 2}},
      {1000, 500, 5, 1000, {4, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VideoSizing::fit(c.width, c.height, c.maxWidth, c.maxHeight), c.fitted)
        << c.width << "x" << c.height << " in " << c.maxWidth << "x" << c.maxHeight;
  }
  EXPECT_EQ(VideoSizing::fit(3024, 1964, VideoQuality::p1080), (PixelSize{1662, 1080}));
  EXPECT_EQ(VideoSizing::fit(3840, 2160, VideoQuality::p720), (PixelSize{1280, 720}));
  EXPECT_EQ((PixelSize{1920, 1080}).description(), "1920x1080");
}

// The reference rate is scaled by the pixel count relative to the quality's full size and rounded
// to thousands: 1280 x 720 has 4/9 of the pixels of 1920 x 1080, so 3,750,000 becomes 1,667,000.
// Going from 30 to 15 fps leaves two thirds, not half. The result stays between a quarter of the
// reference (938,000 for 320 x 240) and the reference itself, which caps 3840 x 2160.
TEST(VideoBitrate, ScalesTheReferenceByPixelsAndRate) {
  struct Case {
    PixelSize size;
    int64_t fps;
    VideoQuality quality;
    int64_t bitrate;
  } cases[] = {
      {{1920, 1080}, 30, VideoQuality::p1080, 3'750'000},
      {{1920, 1080}, 15, VideoQuality::p1080, 2'500'000},
      {{1280, 720}, 30, VideoQuality::p720, 1'800'000},
      {{1280, 720}, 15, VideoQuality::p720, 1'200'000},
      {{1280, 720}, 30, VideoQuality::p1080, 1'667'000},
      {{1280, 720}, 15, VideoQuality::p1080, 1'111'000},
      {{1600, 1000}, 30, VideoQuality::p1080, 2'894'000},
      {{320, 240}, 30, VideoQuality::p1080, 938'000},
      {{2, 2}, 15, VideoQuality::p720, 300'000},
      {{3840, 2160}, 15, VideoQuality::p1080, 2'500'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VideoBitrate::video(c.size, c.fps, c.quality), c.bitrate)
        << c.size.description() << " at " << c.fps << " fps, " << rawValue(c.quality);
  }
  // 16000 Hz still belongs to the lower step; one more hertz moves to the higher one.
  EXPECT_EQ(VideoBitrate::audio(16000), 32'000);
  EXPECT_EQ(VideoBitrate::audio(8000), 32'000);
  EXPECT_EQ(VideoBitrate::audio(48000), 64'000);
  EXPECT_EQ(VideoBitrate::audio(16001), 64'000);
}

TEST(WindowSelection, PicksTheLargestOrdinaryOnScreenWindowOfTheProcess) {
  // The fields are window id, owner pid, width, height, on screen and layer. Each rejected
  // candidate breaks a single condition, so a missing check shows up as a wrong pick; several are
  // larger than the valid ones and would win on area.
  const WindowCandidate small{1, 42, 159.9, 120, true, 0};
  const WindowCandidate least{2, 42, 160, 120, true, 0};
  const WindowCandidate offScreen{3, 42, 2000, 1000, false, 0};
  const WindowCandidate dock{4, 42, 2000, 1000, true, 3};
  const WindowCandidate other{5, 7, 2000, 1000, true, 0};
  const WindowCandidate big{6, 42, 1000, 800, true, 0};
  const WindowCandidate sameArea{7, 42, 800, 1000, true, 0};
  const WindowCandidate notANumber{8, 42, kNaN, 1000, true, 0};
  struct Case {
    const char* name;
    std::vector<WindowCandidate> candidates;
    std::optional<WindowCandidate> picked;
  } cases[] = {
      {"empty list", {}, std::nullopt},
      {"nothing qualifies", {small, offScreen, dock, other, notANumber}, std::nullopt},
      {"160 x 120 is enough", {small, least}, least},
      {"larger wins", {least, offScreen, big}, big},
      {"equal area keeps the first", {big, sameArea}, big},
      {"equal area keeps the first, other order", {sameArea, big}, sameArea},
      {"a smaller later one does not replace", {big, least}, big},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WindowSelection::pick(c.candidates, 42), c.picked) << c.name;
}

TEST(ScreenExclusion, LeavesOutThisProgramItsParentAndTheHost) {
  // Taken from the constant rather than spelled out, so the cases follow a change of the prefix.
  const std::string host(ScreenExclusion::bundlePrefix);
  std::string upper = host;
  // toupper() is undefined for negative values other than EOF, hence the step through unsigned
  // char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    int32_t pid;
    std::optional<std::string> appId;
    int32_t parentPid;
    bool excluded;
  } cases[] = {
      {"own process", 100, std::nullopt, 50, true},
      {"parent", 50, std::nullopt, 50, true},
      {"init as parent never matches", 1, std::nullopt, 1, false},
      {"pid 0 as parent never matches", 0, std::nullopt, 0, false},
      {"unrelated without an id", 77, std::nullopt, 50, false},
      {"host id", 77, host, 50, true},
      {"host id in upper case", 77, upper, 50, true},
      {"host sub-id", 77, host + ".helper", 50, true},
      {"host id as a prefix without a dot", 77, host + "x", 50, false},
      {"host id in the middle", 77, "org." + host + ".x", 50, false},
      {"host id followed by a bare dot", 77, host + ".", 50, true},
      {"empty id", 77, std::string(), 50, false},
  };
  for (const Case& c : cases) {
    // The third argument, 100, stands for this program's own pid. Parent pids 0 and 1 are ignored
    // because an orphaned process is handed to init, and comparing them would exclude an unrelated
    // process. Unlike the tap matching, the id comparison ignores case.
    EXPECT_EQ(ScreenExclusion::excludes(c.pid, c.appId, 100, c.parentPid), c.excluded) << c.name;
  }
}

}  // namespace
}  // namespace qh
