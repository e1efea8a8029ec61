// Screen capture on a Wayland desktop through the desktop portal's ScreenCast interface: the
// user (or a restore token from an earlier grant) picks the monitor, and its pictures come as
// a PipeWire video stream. There are no windows here: the portal cannot pick a window by
// process, so window targets go through XWayland's X11 windows instead.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/portal/restore_token_store.h"
#include "platform/portal/screencast_portal.h"
#include "platform/video_capture.h"

namespace qh::portal {

class PortalCaptureService final : public VideoCaptureService {
 public:
  // `store` keeps the restore token; without one every start asks the desktop anew.
  explicit PortalCaptureService(std::optional<RestoreTokenStore> store);
  ~PortalCaptureService() override;

  // Nothing when a ScreenCast portal answers on the session bus.
  std::optional<std::string> missingPermission() override;
  // Runs the portal's selection (CreateSession, SelectSources, Start) and reports the granted
  // monitor as the one display, at the size the portal gave. The session is kept for the next
  // makeStream. Throws CaptureError (declined when the user cancelled).
  CaptureContent content() override;
  // No windows are known here.
  bool isOnScreen(uint32_t windowId) override;
  // A stream of the monitor granted by content() (a new selection when there is none).
  std::unique_ptr<VideoCaptureStream> makeStream(const CaptureFilter& filter,
                                                 const CaptureStreamConfig& config,
                                                 VideoCaptureStream::Handlers handlers) override;

 private:
  std::shared_ptr<ScreenCastSession> select();

  std::optional<RestoreTokenStore> store_;
  std::mutex mutex_;  // guards pending_: content() and makeStream() may come from two threads
  std::shared_ptr<ScreenCastSession> pending_;
};

// Runs the portal's selection once and keeps the token it gives, for `permissions
// --request-screen`. Returns the reason when no token was kept.
std::optional<std::string> requestScreenCastGrant(const RestoreTokenStore& store);

}  // namespace qh::portal
