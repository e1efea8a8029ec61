/*
 * Checks how probed facts about the sound server and the desktop session turn into permission
 * states. Both tests are tables of plain structs passed to the static functions of Permissions, so
 * they need no sound server, display or portal. Microphone and system audio are judged from one
 * shared connection result, while screen recording depends on the kind of session first.
 */
#include "helper/permissions.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

using Connection = SoundServerAccess::Connection;

// The two flags after the connection result are for the microphone and for system audio, and each
// affects its own state alone. A false flag on an accepted connection gives not-determined rather
// than denied; denied is kept for a server that refused access. An unreachable server says nothing
// about permission, so it is not-determined as well.
TEST(Permissions, SoundServerAnswersMapOntoStates) {
  struct Case {
    SoundServerAccess access;
    PermissionState mic;
    PermissionState system;
  };
  const Case cases[] = {
      {{Connection::accepted, true, true}, PermissionState::granted, PermissionState::granted},
      {{Connection::accepted, false, true},
       PermissionState::notDetermined,
       PermissionState::granted},
      {{Connection::accepted, true, false},
       PermissionState::granted,
       PermissionState::notDetermined},
      {{Connection::refusedForAccess, false, false},
       PermissionState::denied,
       PermissionState::denied},
      {{Connection::unreachable, false, false},
       PermissionState::notDetermined,
       PermissionState::notDetermined},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Permissions::microphoneFrom(c.access), c.mic);
    EXPECT_EQ(Permissions::systemAudioFrom(c.access), c.system);
  }
  // toString() gives a C string, so the contents are compared here and not the pointers.
  EXPECT_STREQ(toString(PermissionState::notDetermined), "not-determined");
}

// The session kind decides which facts count. On X11 a portal and a stored token do not help when
// the display fails to open, and on Wayland an X11 display that opens does not count as access. A
// stored token is enough on Wayland even when no portal is available. Fields that a row does not
// name keep their defaults.
TEST(Permissions, ScreenRecordingFollowsTheSessionKind) {
  struct Case {
    ScreenAccess access;
    PermissionState expected;
  };
  const Case cases[] = {
      // X11: the display alone decides.
      {{.x11DisplayOpens = true}, PermissionState::granted},
      {{.x11DisplayOpens = false}, PermissionState::denied},
      {{.x11DisplayOpens = false, .portalAvailable = true, .tokenStored = true},
       PermissionState::denied},
      // Wayland: a kept grant, else a portal that can ask, else nothing.
      {{.waylandSession = true, .portalAvailable = true, .tokenStored = true},
       PermissionState::granted},
      {{.waylandSession = true, .portalAvailable = false, .tokenStored = true},
       PermissionState::granted},
      {{.waylandSession = true, .portalAvailable = true}, PermissionState::notDetermined},
      {{.waylandSession = true, .x11DisplayOpens = true}, PermissionState::denied},
      {{.waylandSession = true}, PermissionState::denied},
  };
  for (const auto& c : cases) {
    // The rows have no names, so a failure prints the four inputs in this order to show which row
    // it was.
    EXPECT_EQ(Permissions::screenRecordingFrom(c.access), c.expected)
        << c.access.waylandSession << c.access.x11DisplayOpens << c.access.portalAvailable
        << c.access.tokenStored;
  }
}

}  // namespace
}  // namespace qh
