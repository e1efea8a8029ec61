/*
 * Gathers facts about the session, picks a capture service from them and builds it; two further
 * functions report and request screen access. makeDesktopCaptureService fills DesktopFacts,
 * chooseCaptureService turns them into a choice without touching the desktop, and a switch builds
 * the matching service. The access functions use the same per-user token store that whole-screen
 * portal capture is given.
 */
#include "platform/desktop/desktop_capture.h"

#include <cstdlib>

#include "base/diagnostics.h"
#include "platform/portal/portal_capture_service.h"
#include "platform/portal/restore_token_store.h"
#include "platform/portal/screencast_portal.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_window_list.h"

namespace qh {
namespace {

// A desktop with nothing to capture for this target: planning finds no window.
class NoWindowService final : public VideoCaptureService {
 public:
  // Reports nothing missing, so the set-up goes on to the empty content and fails for want of a
  // window, not of access.
  std::optional<std::string> missingPermission() override { return std::nullopt; }
  CaptureContent content() override { return {}; }
  bool isOnScreen(uint32_t) override { return false; }
  std::unique_ptr<VideoCaptureStream> makeStream(const CaptureFilter&, const CaptureStreamConfig&,
                                                 VideoCaptureStream::Handlers) override {
    throw CaptureError{CaptureError::Kind::other, "no window to capture"};
  }
};

bool hasX11Window(int32_t pid) {
  if (pid <= 0) return false;
  X11WindowList list("");
  const auto windows = list.windows([pid](int32_t owner) { return owner == pid; });
  // A window list that could not be read counts as no window, which sends the choice on to the
  // portal.
  return windows && !windows->empty();
}

}  // namespace

// The first test that holds wins, so a screen target on Wayland takes the portal even if an X11
// window exists. With Wayland, a window target and no X11 window, portalOffersWindows alone
// decides between portalWindow and noWindow.
CaptureServiceChoice chooseCaptureService(const VideoTarget& target, const DesktopFacts& facts) {
  if (!facts.waylandSession) return CaptureServiceChoice::x11;
  if (target.isScreen()) return CaptureServiceChoice::portal;
  if (facts.targetHasX11Window) return CaptureServiceChoice::x11;
  return facts.portalOffersWindows ? CaptureServiceChoice::portalWindow
                                   : CaptureServiceChoice::noWindow;
}

bool isWaylandSession() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display && *display;
}

std::shared_ptr<VideoCaptureService> makeDesktopCaptureService(
    const VideoTarget& target, const std::function<std::shared_ptr<VideoCaptureService>()>& makeX11,
    const std::function<void(std::string_view)>& diagnostic) {
  DesktopFacts facts;
  facts.waylandSession = isWaylandSession();
  // Each lookup runs only when the choice depends on it; a fact left at false here is one
  // chooseCaptureService does not reach.
  if (facts.waylandSession && !target.isScreen()) {
    facts.targetHasX11Window = hasX11Window(target.pid());
    if (!facts.targetHasX11Window) {
      const auto info = portal::ScreenCastSession::probe(nullptr);
      // sourceTypes is a bit set; a failed probe counts as offering no windows.
      facts.portalOffersWindows =
          info && (info->sourceTypes & static_cast<uint32_t>(portal::ScreenCastSource::window));
    }
  }
  switch (chooseCaptureService(target, facts)) {
    case CaptureServiceChoice::x11:
      return makeX11();
    case CaptureServiceChoice::portal:
      return std::make_shared<portal::PortalCaptureService>(portal::RestoreTokenStore::forUser());
    case CaptureServiceChoice::portalWindow:
      if (diagnostic)
        diagnostic(
            "video: the target process has no X11 window; the desktop's window chooser asks "
            "for the meeting window");
      // Window grants go in a file of their own, apart from the whole-screen grant.
      return std::make_shared<portal::PortalCaptureService>(
          portal::RestoreTokenStore::forUser(portal::RestoreTokenStore::kWindowFile),
          portal::ScreenCastSource::window, target.pid());
    case CaptureServiceChoice::noWindow:
      if (diagnostic) diagnostic(kNoX11WindowDiagnostic);
      return std::make_shared<NoWindowService>();
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return makeX11();
}

ScreenAccess probeScreenAccess() {
  ScreenAccess access;
  access.waylandSession = isWaylandSession();
  if (!access.waylandSession) {
    access.x11DisplayOpens = x11::Connection::open("") != nullptr;
    return access;
  }
  const auto store = portal::RestoreTokenStore::forUser();
  if (store) {
    if (auto problem = store->folderProblem())
      diagnostic("screen-cast portal: no grant is read: " + *problem);
    else
      access.tokenStored = store->load().has_value();
  }
  std::string why;
  // Probed whether or not a token was found: availability and a stored grant are separate facts.
  access.portalAvailable = portal::ScreenCastSession::probe(&why).has_value();
  return access;
}

std::optional<std::string> requestScreenCastAccess() {
  if (!isWaylandSession()) return std::nullopt;
  const auto store = portal::RestoreTokenStore::forUser();
  if (!store) return std::string("no folder for the screen-cast grant (HOME is not set)");
  // A grant that could not be kept is not asked for.
  if (auto problem = store->folderProblem()) return problem;
  // A stored grant ends the call here, before the portal is asked for another.
  if (store->load()) return std::nullopt;
  return portal::requestScreenCastGrant(*store);
}

}  // namespace qh
