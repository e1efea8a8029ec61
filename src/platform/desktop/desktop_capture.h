// Which screen-capture service a recording uses on this desktop.
//
// On an X11 session everything goes through X11. On a Wayland session (WAYLAND_DISPLAY set) the
// screen can only be had through the desktop portal's ScreenCast; a window target still goes
// through X11 when its process has a window under XWayland, since the portal cannot pick a
// window by process. For a process with Wayland windows only, the portal's window chooser lets
// the user pick the meeting window where the portal offers windows; elsewhere there is no
// window to record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "capture_core/video_options.h"
#include "platform/video_capture.h"

namespace qh {

enum class CaptureServiceChoice { x11, portal, portalWindow, noWindow };

struct DesktopFacts {
  bool waylandSession = false;
  bool targetHasX11Window = false;   // for a window target: an X11 window of its process
  bool portalOffersWindows = false;  // the ScreenCast portal has the window source type
};

// Pure: the service for `target` on a desktop described by `facts`.
CaptureServiceChoice chooseCaptureService(const VideoTarget& target, const DesktopFacts& facts);

// The diagnostic for a window target that has no X11 window on a Wayland session.
inline constexpr std::string_view kNoX11WindowDiagnostic =
    "video: the target process has no X11 window, and the screen-cast portal cannot select a "
    "window by process";

// WAYLAND_DISPLAY is set and not empty.
bool isWaylandSession();

// Any thread. Looks at the desktop (the environment, XWayland's windows for a window target,
// then the portal's source types), chooses, and builds the service. `makeX11` builds the X11
// one. For noWindow it writes kNoX11WindowDiagnostic through `diagnostic` and returns a service
// without windows, so that the video set-up reports "no-window" as for any process without a
// window.
std::shared_ptr<VideoCaptureService> makeDesktopCaptureService(
    const VideoTarget& target, const std::function<std::shared_ptr<VideoCaptureService>()>& makeX11,
    const std::function<void(std::string_view)>& diagnostic);

}  // namespace qh
