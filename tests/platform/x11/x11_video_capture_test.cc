// The X11 capture service against a private Xvfb, with windows painted by a separate client.
#include "platform/x11/x11_video_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "platform/x11/screen_mask.h"
#include "platform/x11/x11_connection.h"
#include "tests/support/subprocess.h"
#include "tests/support/x_paint_client.h"
#include "tests/support/xvfb.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

// Planar 4:2:0 BT.709 video range values of an RGB colour.
struct Yuv {
  int y, u, v;
};
// Takes 0xRRGGBB. kRed, 0xE02020, has r 0.878 and g and b 0.125, so luma is 0.286 and the result
// is 79/109/212.
Yuv bt709(uint32_t rgb) {
  const double r = ((rgb >> 16) & 0xFF) / 255.0, g = ((rgb >> 8) & 0xFF) / 255.0,
               b = (rgb & 0xFF) / 255.0;
  // The divisors below are 2 * (1 - 0.0722) and 2 * (1 - 0.2126): they bring both colour
  // differences into -0.5 to 0.5, which 224 then spreads over 16 to 240.
  const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {static_cast<int>(std::lround(16 + 219 * luma)),
          static_cast<int>(std::lround(128 + 224 * (b - luma) / 1.8556)),
          static_cast<int>(std::lround(128 + 224 * (r - luma) / 1.5748))};
}
// Each chroma sample serves a 2x2 block, so both coordinates are halved: pixel (5, 7) reads chroma
// (2, 3). Nothing is bounds checked; the caller must pass a picture that has planes and a point
// inside it.
Yuv sample(const VideoPicture& p, int x, int y) {
  return {p.planes[0][static_cast<size_t>(y) * p.strides[0] + x],
          p.planes[1][static_cast<size_t>(y / 2) * p.strides[1] + x / 2],
          p.planes[2][static_cast<size_t>(y / 2) * p.strides[2] + x / 2]};
}
::testing::AssertionResult isColour(const VideoPicture& p, int x, int y, uint32_t rgb) {
  const Yuv got = sample(p, x, y), want = bt709(rgb);
  // Three steps either way absorb rounding in conversion and scaling, yet stay far below the
  // distance between the test colours: black is 16/128/128, red 79/109/212.
  if (std::abs(got.y - want.y) <= 3 && std::abs(got.u - want.u) <= 3 &&
      std::abs(got.v - want.v) <= 3) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "at " << x << "," << y << ": YUV " << got.y << "/" << got.u << "/" << got.v
         << ", wanted " << want.y << "/" << want.u << "/" << want.v;
}

constexpr uint32_t kRed = 0xE02020, kBlue = 0x2040E0, kGreen = 0x20C040, kBlack = 0x000000;

// What a stream delivered, for the test thread to wait on.
class Pictures {
 public:
  // The handlers keep a pointer to this object, so it must outlive every stream they are given to.
  VideoCaptureStream::Handlers handlers() {
    return {[this](const VideoPicture& p, FrameStatus status) {
              std::lock_guard lock(lock_);
              (status == FrameStatus::complete ? complete_ : idle_)++;
              // Either status replaces the picture, so a test waiting for an idle delivery sees
              // what came with it.
              last_ = p;
              lastStatus_ = status;
              changed_.notify_all();
            },
            [this](const CaptureError& error) {
              std::lock_guard lock(lock_);
              // Errors are appended, not overwritten, so a test can assert that the stream
              // reported its end exactly once.
              stopped_.push_back(error.description);
              changed_.notify_all();
            }};
  }
  // Waits up to 5 s for a delivery with `status` after those seen so far.
  std::optional<VideoPicture> next(FrameStatus status) {
    std::unique_lock lock(lock_);
    // Read under the lock the handlers also take, so no delivery can slip in between this count
    // and the wait. With one complete picture seen, the wait ends at the second.
    const int seen = status == FrameStatus::complete ? complete_ : idle_;
    if (!changed_.wait_for(lock, 5s, [&] {
          return (status == FrameStatus::complete ? complete_ : idle_) > seen;
        })) {
      return std::nullopt;
    }
    return last_;
  }
  // Unlike next(), this also accepts an error that came before the call, so a stream that stops
  // quickly is not missed. After 5 s without one it returns an empty list, which the callers' size
  // checks turn into a failure.
  std::vector<std::string> waitStopped() {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, 5s, [&] { return !stopped_.empty(); });
    return stopped_;
  }

 private:
  // Guards all the fields below; the handlers write them while the test thread waits.
  std::mutex lock_;
  std::condition_variable changed_;
  int complete_ = 0, idle_ = 0;
  VideoPicture last_;
  FrameStatus lastStatus_ = FrameStatus::idle;
  std::vector<std::string> stopped_;
};

class X11VideoCaptureTest : public test::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be checked
    // here before the display is used.
    if (IsSkipped()) return;
    paint_ = std::make_unique<test::PaintClient>(xvfb().display());
    service_ = makeX11CaptureService(xvfb().display());
  }

  // Returns a stream already started, delivering into pictures_. A CaptureError from start()
  // passes through to the test.
  std::unique_ptr<VideoCaptureStream> stream(const CaptureFilter& filter, PixelSize size) {
    auto s = service_->makeStream(filter, {size, 30, true}, pictures_.handlers());
    s->start();
    return s;
  }

  std::unique_ptr<test::PaintClient> paint_;
  std::unique_ptr<VideoCaptureService> service_;
  // The streams are locals of the test bodies, so they are gone before this object, which their
  // handlers point to, is destroyed.
  Pictures pictures_;
};

TEST_F(X11VideoCaptureTest, ContentListsWindowsOwnersAndTheDisplay) {
  ASSERT_EQ(service_->missingPermission(), std::nullopt);
  const uint32_t id = paint_->window("meeting", 10, 20, 400, 300, kRed);
  const CaptureContent content = service_->content();
  auto it = std::find_if(content.windows.begin(), content.windows.end(),
                         [&](const WindowInfo& w) { return w.id == id; });
  ASSERT_NE(it, content.windows.end());
  EXPECT_EQ(it->ownerPid, paint_->pid());
  EXPECT_EQ(it->width, 400u);
  EXPECT_TRUE(it->onScreen);
  ASSERT_FALSE(content.displays.empty());
  EXPECT_EQ(content.displays[0].x, 0);
  EXPECT_EQ(content.displays[0].width, 1280);
  EXPECT_EQ(content.displays[0].height, 800);
  EXPECT_TRUE(std::any_of(content.applications.begin(), content.applications.end(),
                          [&](const CaptureApplication& a) { return a.pid == paint_->pid(); }));

  EXPECT_TRUE(service_->isOnScreen(id));
  // An unmapped window still exists and a destroyed one does not; isOnScreen must answer false for
  // both rather than throw.
  paint_->unmap("meeting");
  EXPECT_FALSE(service_->isOnScreen(id));
  paint_->destroy("meeting");
  EXPECT_FALSE(service_->isOnScreen(id));
}

TEST_F(X11VideoCaptureTest, NoDisplayIsAMissingPermission) {
  // Making the service for a display that does not answer must succeed; the failure shows only in
  // the calls below.
  auto none = makeX11CaptureService(":9731");
  EXPECT_EQ(none->missingPermission(), "no X11 display to capture");
  EXPECT_THROW(none->content(), CaptureError);
}

TEST_F(X11VideoCaptureTest, CoveredWindowComesOutWholeFittedWithBlackBars) {
  const uint32_t id = paint_->window("meeting", 0, 0, 400, 200, kRed);
  // The picture's centre (160, 120) is window point (200, 100) at a scale of 0.8, which lies under
  // this cover. A grab of the screen instead of the window would give blue there.
  paint_->window("cover", 100, 50, 200, 100, kBlue);  // on top of the middle of it
  auto s = stream(CaptureFilter::window(id), {320, 240});
  auto p = pictures_.next(FrameStatus::complete);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size, (PixelSize{320, 240}));
  // 400x200 fits as 320x160 with 40-row bars above and below.
  EXPECT_TRUE(isColour(*p, 160, 120, kRed));  // the covered middle
  // This point and the next lie 4 pixels inside opposite corners of the fitted picture, which
  // spans rows 40 to 199.
  EXPECT_TRUE(isColour(*p, 4, 44, kRed));
  EXPECT_TRUE(isColour(*p, 316, 196, kRed));
  EXPECT_TRUE(isColour(*p, 160, 20, kBlack));
  EXPECT_TRUE(isColour(*p, 160, 220, kBlack));
  s->stop(1s);
}

TEST_F(X11VideoCaptureTest, IdleUntilTheContentChanges) {
  const uint32_t id = paint_->window("meeting", 0, 0, 320, 240, kRed);
  auto s = stream(CaptureFilter::window(id), {320, 240});
  ASSERT_TRUE(pictures_.next(FrameStatus::complete));
  auto idle = pictures_.next(FrameStatus::idle);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(isColour(*idle, 100, 100, kRed));  // the last picture, not a new grab
  // Only this repaint gives the stream something new, so the next complete picture must be green.
  paint_->color("meeting", kGreen);
  auto changed = pictures_.next(FrameStatus::complete);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(isColour(*changed, 100, 100, kGreen));
  s->stop(1s);
}

TEST_F(X11VideoCaptureTest, UpdateSwitchesToAnotherWindowAndDestroyStops) {
  const uint32_t first = paint_->window("first", 0, 0, 320, 240, kRed);
  const uint32_t second = paint_->window("second", 400, 0, 320, 240, kGreen);
  auto s = stream(CaptureFilter::window(first), {320, 240});
  auto p = pictures_.next(FrameStatus::complete);
  ASSERT_TRUE(p);
  EXPECT_TRUE(isColour(*p, 160, 120, kRed));
  s->update(CaptureFilter::window(second));
  p = pictures_.next(FrameStatus::complete);
  ASSERT_TRUE(p);
  EXPECT_TRUE(isColour(*p, 160, 120, kGreen));

  paint_->destroy("second");
  const auto stopped = pictures_.waitStopped();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0], "the window was destroyed");
  // A stopped stream refuses an update even though the first window still exists.
  EXPECT_THROW(s->update(CaptureFilter::window(first)), CaptureError);
  s->stop(1s);
}

TEST_F(X11VideoCaptureTest, AServerThatGoesAwayStopsTheStream) {
  // A server of its own, because stopping the fixture's would also cut off its paint client and
  // service.
  auto own = test::Xvfb::start();
  auto service = makeX11CaptureService(own->display());
  const CaptureContent content = service->content();
  auto s = service->makeStream(CaptureFilter::screen(content.displays.at(0), {}),
                               {{640, 400}, 30, true}, pictures_.handlers());
  s->start();
  ASSERT_TRUE(pictures_.next(FrameStatus::complete));
  own->stop();
  const auto stopped = pictures_.waitStopped();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0], "the X11 connection broke");
  // Tests running beside this one start X servers of their own, and the lowest free display
  // number is the one just given up: a server answering there again is a display to capture.
  const std::string display = own->display();
  const auto missing = service->missingPermission();
  // No missing permission is accepted only if the display really opens again. If it does not, the
  // comparison runs and fails.
  if (missing || !x11::Connection::open(display)) {
    EXPECT_EQ(missing, "no X11 display to capture");
  }
  s->stop(1s);
}

TEST_F(X11VideoCaptureTest, StartOnAMissingWindowFails) {
  // Making the stream must not throw, as it stands outside the try: the window is only looked up
  // by start().
  auto s = service_->makeStream(CaptureFilter::window(0x7fffff), {320, 240, 30, true},
                                pictures_.handlers());
  try {
    s->start();
    FAIL() << "started";
  } catch (const CaptureError& e) {
    EXPECT_EQ(e.kind, CaptureError::Kind::other);
    EXPECT_EQ(e.description, "window 0x7fffff cannot be captured: X11 error 3 (BadWindow)");
  }
}

TEST_F(X11VideoCaptureTest, ScreenMasksTheExcludedApplicationsVisibleAreas) {
  // A second client with its own pid, since applications are excluded by pid.
  test::PaintClient host(xvfb().display());
  host.window("host", 0, 0, 400, 300, kRed);
  paint_->window("above", 300, 200, 300, 300, kGreen);  // covers the host's lower right corner
  const CaptureContent content = service_->content();
  // The output has the display's size, so picture points equal screen points. (390, 290) lies in
  // both windows, (500, 450) only in the upper one.
  auto s = stream(CaptureFilter::screen(content.displays[0], {host.pid()}), {1280, 800});
  auto p = pictures_.next(FrameStatus::complete);
  ASSERT_TRUE(p);
  EXPECT_TRUE(isColour(*p, 50, 50, kBlack));    // the host's own area
  EXPECT_TRUE(isColour(*p, 390, 290, kGreen));  // the window above it stays
  EXPECT_TRUE(isColour(*p, 500, 450, kGreen));
  s->stop(1s);

  // Without the exclusion the host's window is there.
  Pictures plain;
  // A separate Pictures keeps the masked stream's deliveries out of this check.
  auto unmasked = service_->makeStream(CaptureFilter::screen(content.displays[0], {}),
                                       {1280, 800, 30, true}, plain.handlers());
  unmasked->start();
  auto q = plain.next(FrameStatus::complete);
  ASSERT_TRUE(q);
  EXPECT_TRUE(isColour(*q, 50, 50, kRed));
  unmasked->stop(1s);
}

TEST(ScreenMask, VisibleAreasLessTheWindowsAbove) {
  // Listed from bottom to top: window 2 covers the 50x50 lower right corner of window 1. Window 3
  // is off screen, so it neither adds an area nor hides one.
  std::vector<WindowInfo> windows = {
      {.id = 1, .ownerPid = 7, .onScreen = true, .x = 0, .y = 0, .width = 100, .height = 100},
      {.id = 2, .ownerPid = 8, .onScreen = true, .x = 50, .y = 50, .width = 100, .height = 100},
      {.id = 3, .ownerPid = 7, .onScreen = false, .x = 0, .y = 0, .width = 500, .height = 500},
  };
  auto seven = [](const WindowInfo& w) { return w.ownerPid == 7; };
  auto areas = x11::maskedAreas(windows, seven, {0, 0, 1000, 1000});
  // Summing the areas leaves open how the L-shaped rest is cut into rectangles; it must come to
  // 7500.
  int64_t covered = 0;
  for (auto& r : areas) covered += int64_t{r.width} * r.height;
  EXPECT_EQ(covered, 100 * 100 - 50 * 50);
  // Clipped to the display, and nothing of a window below the excluded one.
  areas = x11::maskedAreas(windows, [](const WindowInfo& w) { return w.ownerPid == 8; },
                           {0, 0, 120, 1000});
  ASSERT_EQ(areas.size(), 1u);
  // Window 2 spans x 50 to 149, and the display ends at 120, which leaves a width of 70.
  EXPECT_EQ(areas[0], (x11::MaskRect{50, 50, 70, 100}));
}

}  // namespace
}  // namespace qh
