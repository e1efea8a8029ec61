// The portal capture service against a private Wayland desktop: the portal's selection, the
// PipeWire picture stream, the restore token, and the share ended from the desktop's side.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/portal/pipewire_params.h"
#include "platform/portal/pipewire_video_stream.h"
#include "platform/portal/portal_capture_service.h"
#include "tests/support/subprocess.h"
#include "tests/support/wayland_session.h"

namespace qh::portal {
namespace {

using namespace std::chrono_literals;

// What a stream's handlers saw, for the test thread to wait on.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VideoPicture> pictures;
  std::vector<CaptureError> stops;

  VideoCaptureStream::Handlers handlers() {
    return {[this](const VideoPicture& p, FrameStatus status) {
              std::lock_guard lock(mutex);
              if (status == FrameStatus::complete) pictures.push_back(p);
              changed.notify_all();
            },
            [this](const CaptureError& e) {
              std::lock_guard lock(mutex);
              stops.push_back(e);
              changed.notify_all();
            }};
  }
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, condition);
  }
};

uint8_t sample(const VideoPicture& p, int plane, int64_t x, int64_t y) {
  return p.planes[plane][y * p.strides[plane] + x];
}

uint64_t lumaHash(const VideoPicture& p) {
  uint64_t h = 1469598103934665603ull;
  for (int64_t y = 0; y < p.size.height; y += 3)
    for (int64_t x = 0; x < p.size.width; x += 5) h = (h ^ sample(p, 0, x, y)) * 1099511628211ull;
  return h;
}

class PortalCaptureTest : public test::WaylandSessionTest {
 protected:
  void SetUp() override {
    test::WaylandSessionTest::SetUp();
    if (IsSkipped()) return;
    useSessionEnvironment();
  }
  RestoreTokenStore store() { return RestoreTokenStore(state_.file("token")); }

  test::TempDir state_;
};

// The portal's stream is damage-driven: a picture comes when something on the screen changed,
// and nothing while it stays still. (The wlroots backend sends no first picture of an unchanged
// screen to a later session, so the change is made here once the stream runs.)
TEST_F(PortalCaptureTest, ScreenChangesArePicturesInBt709VideoRangeAndStillnessGivesNone) {
  PortalCaptureService service(store());
  EXPECT_EQ(service.missingPermission(), std::nullopt);
  const CaptureContent content = service.content();
  ASSERT_EQ(content.displays.size(), 1u);
  EXPECT_EQ(content.displays[0].width, session().width());
  EXPECT_EQ(content.displays[0].height, session().height());
  EXPECT_TRUE(content.windows.empty());

  Received got;
  // Another aspect ratio than the desktop's: it is fitted inside with black bars.
  auto stream = service.makeStream(CaptureFilter::screen(content.displays[0], {}),
                                   {.size = {640, 480}, .fps = 30}, got.handlers());
  stream->start();
  // A client that draws once, over the whole screen: top half #3070c0, bottom half #c07030.
  auto client = session().startClient(
      "wayland", {"--still", "--size",
                  std::to_string(session().width()) + "x" + std::to_string(session().height())});
  auto showsClient = [&] {
    return !got.pictures.empty() &&
           std::abs(got.pictures.back().planes[0][110 * 640 + 400] - 105) <= 3;
  };
  ASSERT_TRUE(got.waitFor(showsClient, 5s));
  size_t seen = 0;
  {
    std::lock_guard lock(got.mutex);
    seen = got.pictures.size();
  }
  // Nothing changes any more: no further picture comes.
  std::this_thread::sleep_for(700ms);
  stream->stop(2s);
  std::lock_guard lock(got.mutex);
  EXPECT_EQ(got.pictures.size(), seen);
  const VideoPicture& p = got.pictures.back();
  ASSERT_EQ(p.size, (PixelSize{640, 480}));
  // #3070c0 in BT.709 video range: Y 105, Cb 170, Cr 97; #c07030: Y 123, Cb 92, Cr 166.
  EXPECT_NEAR(sample(p, 0, 400, 110), 105, 3);
  EXPECT_NEAR(sample(p, 1, 200, 55), 170, 3);
  EXPECT_NEAR(sample(p, 2, 200, 55), 97, 3);
  EXPECT_NEAR(sample(p, 0, 400, 370), 123, 3);
  EXPECT_NEAR(sample(p, 1, 200, 185), 92, 3);
  EXPECT_NEAR(sample(p, 2, 200, 185), 166, 3);
  // The desktop's 16:9 fitted into 4:3 is 640x360 between two bars of 60 rows: video-range black.
  EXPECT_EQ(sample(p, 0, 320, 10), 16);
  EXPECT_EQ(sample(p, 0, 320, 470), 16);
  EXPECT_EQ(sample(p, 1, 160, 5), 128);
  EXPECT_TRUE(got.stops.empty());
}

TEST_F(PortalCaptureTest, AnimatedClientGivesChangingPicturesAndStopEndsTheSession) {
  auto client = session().startClient("wayland", {"--fps", "30"});
  PortalCaptureService service(store());
  const CaptureContent content = service.content();
  ASSERT_EQ(content.displays.size(), 1u);
  Received got;
  auto stream = service.makeStream(CaptureFilter::screen(content.displays[0], {}),
                                   {.size = {1280, 720}, .fps = 30}, got.handlers());
  stream->start();
  ASSERT_TRUE(got.waitFor([&] { return got.pictures.size() >= 10; }, 10s))
      << got.pictures.size() << " pictures";
  EXPECT_EQ(session().screenCastSessions().size(), 1u);
  stream->stop(2s);
  {
    std::lock_guard lock(got.mutex);
    EXPECT_NE(lumaHash(got.pictures.front()), lumaHash(got.pictures.back()));
    EXPECT_TRUE(got.stops.empty());
  }
  // The portal's session is gone with the stream.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!session().screenCastSessions().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(session().screenCastSessions().empty());
}

TEST_F(PortalCaptureTest, ShareEndedByTheDesktopStopsTheStreamAsTheUsers) {
  auto client = session().startClient("wayland", {"--fps", "30"});
  PortalCaptureService service(store());
  const CaptureContent content = service.content();
  Received got;
  auto stream = service.makeStream(CaptureFilter::screen(content.displays[0], {}),
                                   {.size = {1280, 720}, .fps = 30}, got.handlers());
  stream->start();
  ASSERT_TRUE(got.waitFor([&] { return !got.pictures.empty(); }, 5s));
  EXPECT_EQ(session().closeScreenCasts(), 1);
  ASSERT_TRUE(got.waitFor([&] { return !got.stops.empty(); }, 5s));
  stream->stop(2s);
  std::lock_guard lock(got.mutex);
  ASSERT_EQ(got.stops.size(), 1u);
  EXPECT_EQ(got.stops[0].kind, CaptureError::Kind::stoppedByUser);
  EXPECT_EQ(got.stops[0].description, "the desktop ended the screen cast");
}

TEST_F(PortalCaptureTest, GrantIsKeptOnceAndRestoredWithTheSameToken) {
  const RestoreTokenStore tokens = store();
  {
    PortalCaptureService service(tokens);
    service.content();
  }
  const auto first = tokens.load();
  ASSERT_TRUE(first);
  struct stat before {};
  ASSERT_EQ(stat(tokens.file().c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  {
    PortalCaptureService service(tokens);
    service.content();
  }
  struct stat after {};
  ASSERT_EQ(stat(tokens.file().c_str(), &after), 0);
  EXPECT_EQ(tokens.load(), first);
  // Not rewritten: the same file, untouched.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

// A video node on the desktop's PipeWire that offers pictures and never sends one, as KDE
// Plasma's screen cast did without a GPU: it drives its own graph and never triggers it.
class SilentVideoSource {
 public:
  SilentVideoSource() {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("silent-source", nullptr);
    pw_thread_loop_lock(loop_);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    core_ = context_ ? pw_context_connect(context_, nullptr, 0) : nullptr;
    if (core_) {
      stream_ = pw_stream_new(core_, "silent screen",
                              pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", nullptr));
      events_.version = PW_VERSION_STREAM_EVENTS;
      events_.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
        if (id != SPA_PARAM_Format || !param) return;
        uint8_t bytes[256];
        spa_pod_builder b{};
        spa_pod_builder_init(&b, bytes, sizeof bytes);
        const spa_pod* params[1] = {qh_pw_video_buffers(&b)};
        pw_stream_update_params(static_cast<SilentVideoSource*>(data)->stream_, params, 1);
      };
      pw_stream_add_listener(stream_, &listener_, &events_, this);
      uint8_t bytes[1024];
      spa_pod_builder b{};
      spa_pod_builder_init(&b, bytes, sizeof bytes);
      const spa_pod* params[1] = {qh_pw_video_formats(&b, 30)};
      pw_stream_connect(
          stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS),
          params, 1);
    }
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_start(loop_);
  }
  ~SilentVideoSource() {
    pw_thread_loop_lock(loop_);
    if (stream_) pw_stream_destroy(stream_);
    if (core_) pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    if (context_) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
  // The node's id once the server has registered it.
  std::optional<uint32_t> waitForNode(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pw_thread_loop_lock(loop_);
      const uint32_t id = stream_ ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID;
      pw_thread_loop_unlock(loop_);
      if (id != SPA_ID_INVALID) return id;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  pw_stream_events events_{};
};

// A plain connection to the desktop's PipeWire, as the portal would hand one out.
int connectPipeWire() {
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (!dir) dir = std::getenv("XDG_RUNTIME_DIR");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/pipewire-0", dir ? dir : "");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(PortalCaptureTest, StreamThatNeverSendsAPictureStopsWithTheReasonAfterTheWait) {
  SilentVideoSource source;
  const auto node = source.waitForNode(5s);
  ASSERT_TRUE(node) << "the silent source got no node";
  const int fd = connectPipeWire();
  ASSERT_GE(fd, 0);
  Received got;
  PipeWireVideoStream stream(nullptr, fd, *node, {.size = {640, 360}, .fps = 15}, got.handlers(),
                             1s);
  const auto started = std::chrono::steady_clock::now();
  stream.start();
  ASSERT_TRUE(got.waitFor([&] { return !got.stops.empty(); }, 5s)) << "no stop within 5 s";
  const auto waited = std::chrono::steady_clock::now() - started;
  stream.stop(2s);
  std::lock_guard lock(got.mutex);
  EXPECT_TRUE(got.pictures.empty());
  ASSERT_EQ(got.stops.size(), 1u);
  EXPECT_EQ(got.stops[0].kind, CaptureError::Kind::other);
  EXPECT_EQ(got.stops[0].description, "no picture from the screen-cast stream in 1 s");
  EXPECT_GE(waited, 1s);
}

// A desktop whose portal is gone: nothing to ask, and the reason says so.
TEST(PortalWithoutPortalTest, MissingPortalIsReportedAndSelectionFails) {
  if (auto missing = test::WaylandSession::missingProgram())
    GTEST_SKIP() << *missing << " is missing";
  auto session = test::WaylandSession::start();
  session->stopPortal();
  test::TempDir state;
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("DBUS_SESSION_BUS_ADDRESS", session->busAddress().c_str(), 1);
  PortalCaptureService service(RestoreTokenStore(state.file("token")));
  const auto missing = service.missingPermission();
  std::optional<CaptureError> error;
  try {
    service.content();
  } catch (const CaptureError& e) {
    error = e;
  }
  if (saved)
    setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing,
            "no ScreenCast portal on the session bus (org.freedesktop.DBus.Error.ServiceUnknown)");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, CaptureError::Kind::other);
  EXPECT_EQ(error->description, *missing);
}

}  // namespace
}  // namespace qh::portal
