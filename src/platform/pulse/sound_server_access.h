// What the sound server grants: asked over a connection of its own that never starts a server
// and gives up after a few seconds.
#pragma once

#include "platform/permission_state.h"

namespace qh {

// Any thread. Connects, reads the default devices, disconnects.
SoundServerAccess probeSoundServerAccess();

}  // namespace qh
