// The recording's devices on the sound server: the microphone and system-audio sources and the
// default-device notices over one shared connection, made on first use (from the start
// sequence), and the permissions as the server grants them.
#pragma once

#include <memory>

#include "platform/recording_devices.h"

namespace qh {

std::shared_ptr<RecordingDevices> makeSoundServerDevices();

}  // namespace qh
