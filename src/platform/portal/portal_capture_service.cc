#include "platform/portal/portal_capture_service.h"

#include <unistd.h>

#include <stdexcept>

#include "base/diagnostics.h"
#include "platform/portal/pipewire_video_stream.h"

namespace qh::portal {
namespace {

// Keeps a token the portal issued when it differs from the stored one; a restore that gave the
// same token back leaves the file as it is.
void keepToken(const std::optional<RestoreTokenStore>& store, const ScreenCastGrant& grant) {
  // Both sides may be missing: no store, or a portal that issued no token. An older stored token
  // then stays in place.
  if (!store || !grant.restoreToken) return;
  if (store->load() == grant.restoreToken) return;
  // A failed save costs only a later dialog, so it is logged and the capture goes on.
  try {
    store->save(*grant.restoreToken);
  } catch (const std::exception& e) {
    diagnostic(std::string("video: the screen-cast grant was not kept: ") + e.what());
  }
}

// Starts a session with the stored token. A token the portal refuses is removed, with one
// diagnostic, and the selection is asked again without it: the desktop shows its dialog.
std::unique_ptr<ScreenCastSession> startSession(const std::optional<RestoreTokenStore>& store,
                                                ScreenCastSource source) {
  ScreenCastRequest request;
  request.source = source;
  if (store) request.restoreToken = store->load();
  try {
    return ScreenCastSession::start(request);
  } catch (const RestoreTokenRefused& e) {
    std::string text = "screen-cast portal: the kept grant was refused (" + e.description + ")";
    try {
      if (store) store->clear();
      text += "; it is removed and the desktop asks again";
    } catch (const std::exception& removal) {
      text += std::string("; removing it failed: ") + removal.what() + "; the desktop asks again";
    }
    diagnostic(text);
  }
  request.restoreToken.reset();
  return ScreenCastSession::start(request);
}

}  // namespace

// How long the chosen window's first picture may take to tell its size.
constexpr auto kWindowSizeTimeout = std::chrono::seconds(3);

PortalCaptureService::PortalCaptureService(std::optional<RestoreTokenStore> store,
                                           ScreenCastSource source, int32_t targetPid)
    : store_(std::move(store)), source_(source), targetPid_(targetPid) {}

PortalCaptureService::~PortalCaptureService() = default;

std::optional<std::string> PortalCaptureService::missingPermission() {
  std::string why;
  const auto info = ScreenCastSession::probe(&why);
  if (!info) return why;
  if ((info->sourceTypes & static_cast<uint32_t>(source_)) == 0)
    return std::string(source_ == ScreenCastSource::window
                           ? "the ScreenCast portal offers no window"
                           : "the ScreenCast portal offers no monitor");
  return std::nullopt;
}

std::shared_ptr<ScreenCastSession> PortalCaptureService::select() {
  std::shared_ptr<ScreenCastSession> session = startSession(store_, source_);
  keepToken(store_, session->grant());
  return session;
}

CaptureContent PortalCaptureService::content() {
  if (source_ == ScreenCastSource::window) {
    std::lock_guard lock(mutex_);
    if (chosenWindow_) return {};
  }
  std::shared_ptr<ScreenCastSession> session = select();
  const ScreenCastGrant& grant = session->grant();
  CaptureContent content;
  if (source_ == ScreenCastSource::window) {
    // GNOME sends a window in pictures of the monitor's size with the window's part cropped
    // out, and gives the monitor's size with the grant: the first picture tells the truth.
    PixelSize size = grant.size;
    if (auto first = PipeWireVideoStream::firstPictureSize(session->openPipeWireRemote(),
                                                           grant.nodeId, kWindowSizeTimeout))
      size = *first;
    if (size.width <= 0 || size.height <= 0)
      throw CaptureError{CaptureError::Kind::other, "the chosen window gave no picture size"};
    WindowInfo window;
    window.id = grant.nodeId;
    window.ownerPid = targetPid_;
    window.onScreen = true;
    window.width = static_cast<uint32_t>(size.width);
    window.height = static_cast<uint32_t>(size.height);
    content.windows.push_back(window);
    content.applications.push_back(CaptureApplication{targetPid_, std::nullopt});
    std::lock_guard lock(mutex_);
    chosenWindow_ = grant.nodeId;
    pending_ = std::move(session);
    return content;
  }
  if (grant.size.width <= 0 || grant.size.height <= 0)
    throw CaptureError{CaptureError::Kind::other, "ScreenCast.Start gave no stream size"};
  content.displays.push_back(
      DisplayInfo{grant.nodeId, grant.x, grant.y, grant.size.width, grant.size.height});
  {
    std::lock_guard lock(mutex_);
    pending_ = std::move(session);  // an earlier one that was never used closes here
  }
  return content;
}

bool PortalCaptureService::isOnScreen(uint32_t windowId) {
  std::lock_guard lock(mutex_);
  return chosenWindow_ == windowId;
}

std::unique_ptr<VideoCaptureStream> PortalCaptureService::makeStream(
    const CaptureFilter&, const CaptureStreamConfig& config,
    VideoCaptureStream::Handlers handlers) {
  std::shared_ptr<ScreenCastSession> session;
  {
    std::lock_guard lock(mutex_);
    // Moving out empties pending_, so one grant serves one stream; a second call finds null and
    // selects again.
    session = std::move(pending_);
  }
  if (!session) session = select();
  const int fd = session->openPipeWireRemote();
  // Read before the session is moved into the stream's constructor arguments.
  const uint32_t node = session->grant().nodeId;
  return std::make_unique<PipeWireVideoStream>(std::move(session), fd, node, config,
                                               std::move(handlers));
}

std::optional<std::string> requestScreenCastGrant(const RestoreTokenStore& store) {
  try {
    auto session = startSession(store, ScreenCastSource::monitor);
    if (!session->grant().restoreToken) return std::string("the portal issued no restore token");
    if (store.load() != session->grant().restoreToken) store.save(*session->grant().restoreToken);
    return std::nullopt;
  } catch (const CaptureError& e) {
    return e.description;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace qh::portal
