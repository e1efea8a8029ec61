// The recording's devices on PipeWire's own protocol.
#include <cerrno>

#include "platform/pipewire/pipewire_connection.h"
#include "platform/recording_devices.h"
#include "platform/sound/server_devices.h"

namespace qh {

// Failure is a null result with the reason in `whyNot`; success leaves `whyNot` as it was.
// `timeout` replaces only the connect timeout, so later round trips keep the 5000 ms of Options.
std::shared_ptr<RecordingDevices> makePipeWireDevices(const std::string& socket,
                                                      std::chrono::milliseconds timeout,
                                                      std::string& whyNot) {
  std::shared_ptr<PipeWireConnection> connection;
  try {
    PipeWireConnection::Options options;
    options.remote = socket;
    options.connectTimeout = timeout;
    connection = PipeWireConnection::connect(options);
  } catch (const SoundServerError& e) {
    whyNot = "PipeWire at " + socket + " does not answer: " + e.description();
    return nullptr;
  }
  if (!connection->managesAudio()) {
    whyNot = "PipeWire at " + socket + " manages no audio";
    return nullptr;
  }
  // The first lambda hands out the same connection on each call and keeps it alive. The second
  // counts EACCES and EPERM as a refusal of access.
  return makeCaptureServerDevices(
      [connection] { return std::shared_ptr<CaptureServer>(connection); },
      [](const SoundServerError& e) { return e.code == EACCES || e.code == EPERM; });
}

}  // namespace qh
