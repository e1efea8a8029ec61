// A privacy permission's state, and what the sound server says about the audio ones.
#pragma once

namespace qh {

enum class PermissionState { granted, denied, notDetermined };

// "granted", "denied" or "not-determined".
inline const char* toString(PermissionState state) {
  switch (state) {
    case PermissionState::granted:
      return "granted";
    case PermissionState::denied:
      return "denied";
    case PermissionState::notDetermined:
      return "not-determined";
  }
  return "not-determined";
}

// What the sound server says when asked for a connection and its default devices.
struct SoundServerAccess {
  enum class Connection { accepted, refusedForAccess, unreachable };
  Connection connection = Connection::unreachable;
  bool hasSource = false;
  bool hasSink = false;
};

// Any thread. Asks the sound server over a connection of its own that never starts a server and
// gives up after a few seconds: connects, reads the default devices, disconnects
// (platform/pulse/sound_server_access.cc).
SoundServerAccess probeSoundServerAccess();

}  // namespace qh
