// The recording's devices on a PulseAudio-protocol server.
#include <pulse/error.h>

#include "platform/pulse/pulse_connection.h"
#include "platform/recording_devices.h"
#include "platform/sound/server_devices.h"

namespace qh {

std::shared_ptr<RecordingDevices> makeSoundServerDevices() {
  return makeCaptureServerDevices(
      [] { return std::shared_ptr<CaptureServer>(PulseConnection::connect({})); },
      [](const SoundServerError& e) { return e.code == PA_ERR_ACCESS; });
}

}  // namespace qh
