// The screen-capture service as the video recorder sees it: what can be captured, and a stream
// of pictures of one window or of a display; and the access screen recording needs.
// Implementations: X11 (XCB) and the desktop portal's ScreenCast on Wayland.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_core/video_options.h"
#include "capture_core/video_picture.h"
#include "platform/window_list.h"

namespace qh {

// A failure of the capture service. `kind` says what the video recorder makes of it (the user
// stopped sharing, the user declined, anything else); `description` is the service's own text,
// written after "capture start: " and the like.
struct CaptureError {
  enum class Kind { stoppedByUser, declined, other };
  Kind kind = Kind::other;
  std::string description;
};

struct DisplayInfo {
  uint32_t id = 0;
  // In pixels, on the capture service's coordinate space (the root window on X11).
  int32_t x = 0;
  int32_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// A running application that owns windows. `appId` is the application id (Flatpak, systemd
// unit, desktop file), lower case, when one is known.
struct CaptureApplication {
  int32_t pid = 0;
  std::optional<std::string> appId;
  friend bool operator==(const CaptureApplication&, const CaptureApplication&) = default;
};

// What can be captured now: on-screen top-level windows without desktop windows, in stacking
// order; the displays with the main (primary) display first; the applications owning windows.
struct CaptureContent {
  std::vector<WindowInfo> windows;
  std::vector<DisplayInfo> displays;
  std::vector<CaptureApplication> applications;
};

// What one stream captures: a single window (independent of where it is on the desktop), or a
// display without the windows of some applications.
struct CaptureFilter {
  std::optional<uint32_t> windowId;
  DisplayInfo display;                // for a display capture
  std::vector<int32_t> excludedPids;  // for a display capture: their windows are masked

  static CaptureFilter window(uint32_t id) { return CaptureFilter{id, {}, {}}; }
  static CaptureFilter screen(DisplayInfo display, std::vector<int32_t> excluded) {
    return CaptureFilter{std::nullopt, display, std::move(excluded)};
  }
};

struct CaptureStreamConfig {
  PixelSize size;    // every picture comes at this size, the source fitted inside it
  int64_t fps = 15;  // at most this many pictures a second
  bool showsCursor = true;
};

enum class FrameStatus { complete, idle };

// A stream of pictures. Pictures come on the stream's own thread; the owner moves them to its
// queue. Calls to the stream itself come from one thread at a time (the owner's queue or its
// set-up task).
class VideoCaptureStream {
 public:
  struct Handlers {
    // The stream's thread. `complete` when the content changed since the last picture.
    std::function<void(const VideoPicture& picture, FrameStatus status)> picture;
    // Any thread, at most once: the stream stopped on its own (the window was destroyed, the
    // connection broke, the user ended the share). Not called after stop() was called.
    std::function<void(const CaptureError& error)> stopped;
  };

  virtual ~VideoCaptureStream() = default;
  // Starts capturing and returns once the service answered; throws CaptureError.
  virtual void start() = 0;
  // Points a running stream at another window; throws CaptureError.
  virtual void update(const CaptureFilter& filter) = 0;
  // Stops capturing, waiting at most `timeout` for the service. No handler runs once it
  // returns, even when the wait ran out.
  virtual void stop(std::chrono::milliseconds timeout) = 0;
};

class VideoCaptureService {
 public:
  virtual ~VideoCaptureService() = default;
  // Nothing when screen capture is allowed; otherwise the text that says why not (for example
  // "no X11 display to capture").
  virtual std::optional<std::string> missingPermission() = 0;
  // Throws CaptureError when the service cannot be asked.
  virtual CaptureContent content() = 0;
  // False for a window that is hidden, unmapped or gone.
  virtual bool isOnScreen(uint32_t windowId) = 0;
  // True when its streams offer a picture at every slot of their rate, an unchanged one as
  // `idle`, so that a longer gap between two offers is slots the stream missed (a loaded
  // machine's grabs that came too late). A stream that offers only changed pictures leaves such
  // gaps whenever nothing changes.
  virtual bool offersEverySlot() const { return false; }
  // A stream that has not started yet; throws CaptureError.
  virtual std::unique_ptr<VideoCaptureStream> makeStream(const CaptureFilter& filter,
                                                         const CaptureStreamConfig& config,
                                                         VideoCaptureStream::Handlers handlers) = 0;
};

// The capture service of the desktop the helper runs on, for `target`: X11, or the desktop portal
// on a Wayland session (platform/desktop/). What it has to say about the choice goes through
// `diagnostic`.
std::shared_ptr<VideoCaptureService> makeDesktopVideoCapture(
    const VideoTarget& target, const std::function<void(std::string_view)>& diagnostic);

// What decides the screen-recording permission, as the desktop's capture service sees it
// (platform/desktop/).
struct ScreenAccess {
  bool waylandSession = false;
  bool x11DisplayOpens = false;  // asked on an X11 session only
  bool portalAvailable = false;  // asked on a Wayland session only
  bool tokenStored = false;      // a screen-cast grant kept from an earlier run
};
ScreenAccess probeScreenAccess();

// On a Wayland session without a kept grant: runs the portal's selection once (the desktop may
// show its dialog) and keeps the restore token. Returns the reason when nothing was kept;
// nothing when there was nothing to ask (an X11 session, or a grant already kept).
std::optional<std::string> requestScreenCastAccess();

}  // namespace qh
