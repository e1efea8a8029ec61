#include "helper/permissions.h"

#include <chrono>
#include <memory>
#include <string>

#include "base/diagnostics.h"

namespace qh {

namespace Permissions {

// Only an explicit refusal counts as denied. An accepted connection without a source stays
// notDetermined, since there is nothing to record from yet.
PermissionState microphoneFrom(const SoundServerAccess& access) {
  switch (access.connection) {
    case SoundServerAccess::Connection::refusedForAccess:
      return PermissionState::denied;
    case SoundServerAccess::Connection::accepted:
      return access.hasSource ? PermissionState::granted : PermissionState::notDetermined;
    case SoundServerAccess::Connection::unreachable:
      break;
  }
  // An unreachable server ends here: it has refused nothing, so the answer stays open.
  return PermissionState::notDetermined;
}

PermissionState systemAudioFrom(const SoundServerAccess& access) {
  switch (access.connection) {
    case SoundServerAccess::Connection::refusedForAccess:
      return PermissionState::denied;
    case SoundServerAccess::Connection::accepted:
      return access.hasSink ? PermissionState::granted : PermissionState::notDetermined;
    case SoundServerAccess::Connection::unreachable:
      break;
  }
  return PermissionState::notDetermined;
}

PermissionState microphone(const PlatformTables& platform) {
  return microphoneFrom(platform.audio().probeSoundServerAccess());
}

PermissionState systemAudio(const PlatformTables& platform) {
  return systemAudioFrom(platform.audio().probeSoundServerAccess());
}

PermissionState calendar(const PlatformTables& platform) {
  const std::string state = platform.calendar().calendarPermissionState();
  if (state == "granted") return PermissionState::granted;
  if (state == "denied") return PermissionState::denied;
  return PermissionState::notDetermined;
}

PermissionState screenRecordingFrom(const ScreenAccess& access) {
  // Without Wayland the display either opens or not, so notDetermined never results.
  if (!access.waylandSession)
    return access.x11DisplayOpens ? PermissionState::granted : PermissionState::denied;
  // Tested before the portal: a stored token gives granted even when portalAvailable is false.
  if (access.tokenStored) return PermissionState::granted;
  return access.portalAvailable ? PermissionState::notDetermined : PermissionState::denied;
}

PermissionState screenRecording(const PlatformTables& platform) {
  return screenRecordingFrom(platform.video().probeScreenAccess());
}

nlohmann::ordered_json snapshot(const PlatformTables& platform) {
  // One probe serves both sound-server states; they are still read in the event's order.
  const auto access = platform.audio().probeSoundServerAccess();
  nlohmann::ordered_json event;
  event["type"] = "permissions";
  event["microphone"] = toString(microphoneFrom(access));
  event["systemAudio"] = toString(systemAudioFrom(access));
  event["calendar"] = toString(calendar(platform));
  event["screenRecording"] = toString(screenRecording(platform));
  return event;
}

void requestMicrophone(std::chrono::seconds) {}
void requestSystemAudio(std::chrono::seconds) {}
void requestCalendar(std::chrono::seconds) {}

void requestScreenRecording(const PlatformTables& platform) {
  if (auto failed = platform.video().requestScreenCastAccess())
    diagnostic("screen-cast portal: no grant was kept: " + *failed);
}

}  // namespace Permissions
}  // namespace qh
