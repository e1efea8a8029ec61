// Screen capture on a Wayland desktop through the desktop portal's ScreenCast interface: the
// user (or a restore token from an earlier grant) picks the monitor, or the meeting window in
// the desktop's chooser, and its pictures come as a PipeWire video stream. The portal cannot
// pick a window by process: the window the user chose stands for the target process.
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
  // `store` keeps the restore token; without one every start asks the desktop anew. With the
  // window source, the chosen window is reported as a window of `targetPid`.
  explicit PortalCaptureService(std::optional<RestoreTokenStore> store,
                                ScreenCastSource source = ScreenCastSource::monitor,
                                int32_t targetPid = 0);
  ~PortalCaptureService() override;

  // Nothing when a ScreenCast portal that offers the source type answers on the session bus.
  std::optional<std::string> missingPermission() override;
  // Runs the portal's selection (CreateSession, SelectSources, Start) and reports the granted
  // monitor as the one display, at the size the portal gave; or the chosen window as the one
  // window, at the size of its first picture. The session is kept for the next makeStream.
  // Throws CaptureError (declined when the user cancelled). A window is chosen once: later
  // calls (looking for a lost window) report none rather than ask the user again.
  CaptureContent content() override;
  // The chosen window while its share runs; the share's end comes as the stream's stop.
  bool isOnScreen(uint32_t windowId) override;
  // A stream of what content() granted (a new selection when there is none).
  std::unique_ptr<VideoCaptureStream> makeStream(const CaptureFilter& filter,
                                                 const CaptureStreamConfig& config,
                                                 VideoCaptureStream::Handlers handlers) override;

 private:
  std::shared_ptr<ScreenCastSession> select();

  std::optional<RestoreTokenStore> store_;
  const ScreenCastSource source_;
  const int32_t targetPid_;
  std::mutex mutex_;  // guards the two below: content() and makeStream() may come from two threads
  std::shared_ptr<ScreenCastSession> pending_;
  std::optional<uint32_t> chosenWindow_;
};

// Runs the portal's selection of a monitor once and keeps the token it gives, for `permissions
// --request-screen`. Returns the reason when no token was kept.
std::optional<std::string> requestScreenCastGrant(const RestoreTokenStore& store);

}  // namespace qh::portal
