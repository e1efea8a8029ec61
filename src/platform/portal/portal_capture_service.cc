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
  if (!store || !grant.restoreToken) return;
  if (store->load() == grant.restoreToken) return;
  try {
    store->save(*grant.restoreToken);
  } catch (const std::exception& e) {
    diagnostic(std::string("video: the screen-cast grant was not kept: ") + e.what());
  }
}

// Starts a session with the stored token. A token the portal refuses is removed, with one
// diagnostic, and the selection is asked again without it: the desktop shows its dialog.
std::unique_ptr<ScreenCastSession> startSession(const std::optional<RestoreTokenStore>& store) {
  ScreenCastRequest request;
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

PortalCaptureService::PortalCaptureService(std::optional<RestoreTokenStore> store)
    : store_(std::move(store)) {}

PortalCaptureService::~PortalCaptureService() = default;

std::optional<std::string> PortalCaptureService::missingPermission() {
  std::string why;
  if (ScreenCastSession::probe(&why)) return std::nullopt;
  return why;
}

std::shared_ptr<ScreenCastSession> PortalCaptureService::select() {
  std::shared_ptr<ScreenCastSession> session = startSession(store_);
  keepToken(store_, session->grant());
  return session;
}

CaptureContent PortalCaptureService::content() {
  std::shared_ptr<ScreenCastSession> session = select();
  const ScreenCastGrant& grant = session->grant();
  if (grant.size.width <= 0 || grant.size.height <= 0)
    throw CaptureError{CaptureError::Kind::other, "ScreenCast.Start gave no stream size"};
  CaptureContent content;
  content.displays.push_back(
      DisplayInfo{grant.nodeId, grant.x, grant.y, grant.size.width, grant.size.height});
  {
    std::lock_guard lock(mutex_);
    pending_ = std::move(session);  // an earlier one that was never used closes here
  }
  return content;
}

bool PortalCaptureService::isOnScreen(uint32_t) { return false; }

std::unique_ptr<VideoCaptureStream> PortalCaptureService::makeStream(
    const CaptureFilter&, const CaptureStreamConfig& config,
    VideoCaptureStream::Handlers handlers) {
  std::shared_ptr<ScreenCastSession> session;
  {
    std::lock_guard lock(mutex_);
    session = std::move(pending_);
  }
  if (!session) session = select();
  const int fd = session->openPipeWireRemote();
  const uint32_t node = session->grant().nodeId;
  return std::make_unique<PipeWireVideoStream>(std::move(session), fd, node, config,
                                               std::move(handlers));
}

std::optional<std::string> requestScreenCastGrant(const RestoreTokenStore& store) {
  try {
    auto session = startSession(store);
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
