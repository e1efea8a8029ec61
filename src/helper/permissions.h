// The four privacy permissions as Linux provides them: each is read from the service it guards.
// Microphone and system audio come from the sound server, the calendar from the calendar
// service, screen recording from the X server or, on Wayland, the desktop portal. Only the
// screen request can prompt (the portal's dialog); the others return at once.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>

#include "platform/permission_state.h"
#include "platform/platform.h"
#include "platform/video_capture.h"

namespace qh {

namespace Permissions {

// Pure mapping of a sound-server probe onto the microphone and system-audio states.
PermissionState microphoneFrom(const SoundServerAccess& access);
PermissionState systemAudioFrom(const SoundServerAccess& access);
// Pure: on X11 an X display that opens; on Wayland a kept screen-cast grant, or a portal that
// can still ask the user.
PermissionState screenRecordingFrom(const ScreenAccess& access);

// Each read from the service it guards, through `platform`.
PermissionState microphone(const PlatformTables& platform);
PermissionState systemAudio(const PlatformTables& platform);
PermissionState calendar(const PlatformTables& platform);
PermissionState screenRecording(const PlatformTables& platform);

// {"type":"permissions", microphone, systemAudio, calendar, screenRecording}, read in that order.
nlohmann::ordered_json snapshot(const PlatformTables& platform);

// Nothing to prompt for on Linux: they return at once.
void requestMicrophone(std::chrono::seconds timeout);
void requestSystemAudio(std::chrono::seconds timeout);
void requestCalendar(std::chrono::seconds timeout);
// On a Wayland session without a kept grant: the portal's selection, once (the desktop may show
// its dialog), keeping the restore token. Elsewhere nothing to ask.
void requestScreenRecording(const PlatformTables& platform);

}  // namespace Permissions
}  // namespace qh
