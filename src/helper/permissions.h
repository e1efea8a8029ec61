// The four privacy permissions as Linux provides them: each is read from the service it guards.
// Microphone and system audio come from the sound server, the calendar from the calendar
// service, screen recording from the X server. Nothing here prompts: the requests return at once.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>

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

}  // namespace Permissions
}  // namespace qh
