// The four privacy permissions as Linux provides them: each is read from the service it guards.
// Microphone and system audio come from the sound server, the calendar from the calendar
// service, screen recording from the X server or, on Wayland, the desktop portal. Only the
// screen request can prompt (the portal's dialog); the others return at once.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>

#include "platform/desktop/desktop_capture.h"

namespace qh {

enum class PermissionState { granted, denied, notDetermined };

const char* toString(PermissionState state);

// What the sound server says when asked for a connection and its default devices.
struct SoundServerAccess {
  enum class Connection { accepted, refusedForAccess, unreachable };
  Connection connection = Connection::unreachable;
  bool hasSource = false;
  bool hasSink = false;
};

namespace Permissions {

// Pure mapping of a sound-server probe onto the microphone and system-audio states.
PermissionState microphoneFrom(const SoundServerAccess& access);
PermissionState systemAudioFrom(const SoundServerAccess& access);
// Pure: on X11 an X display that opens; on Wayland a kept screen-cast grant, or a portal that
// can still ask the user.
PermissionState screenRecordingFrom(const ScreenAccess& access);

// Asks the sound server (one short-lived connection, a few seconds at most).
SoundServerAccess probeSoundServer();

PermissionState microphone();
PermissionState systemAudio();
PermissionState calendar();
PermissionState screenRecording();

// {"type":"permissions", microphone, systemAudio, calendar, screenRecording}, read in that order.
nlohmann::ordered_json snapshot();

// Nothing to prompt for on Linux: they return at once.
void requestMicrophone(std::chrono::seconds timeout);
void requestSystemAudio(std::chrono::seconds timeout);
void requestCalendar(std::chrono::seconds timeout);
// On a Wayland session without a kept grant: the portal's selection, once (the desktop may show
// its dialog), keeping the restore token. Elsewhere nothing to ask.
void requestScreenRecording();

}  // namespace Permissions
}  // namespace qh
