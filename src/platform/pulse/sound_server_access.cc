/*
 * Probes the sound server with a short-lived connection and reports whether it was accepted and
 * which default devices exist; failures end up in the result, not in an exception.
 */
#include <pulse/error.h>

#include <chrono>

#include "platform/permission_state.h"
#include "platform/pulse/pulse_connection.h"

namespace qh {

SoundServerAccess probeSoundServerAccess() {
  PulseConnection::Options options;
  options.clientName = "quillon-helper permissions";
  options.connectTimeout = std::chrono::seconds(3);
  std::shared_ptr<PulseConnection> connection;
  SoundServerAccess access;
  try {
    connection = PulseConnection::connect(options);
  } catch (const SoundServerError& e) {
    // Other errors, such as a time-out, leave `connection` at its initial value.
    if (e.code == PA_ERR_ACCESS)
      access.connection = SoundServerAccess::Connection::refusedForAccess;
    return access;
  }
  access.connection = SoundServerAccess::Connection::accepted;
  try {
    const ServerInfo info = connection->serverInfo();
    // An empty name means no such default device.
    access.hasSource = !info.defaultSource.empty();
    access.hasSink = !info.defaultSink.empty();
  } catch (const SoundServerError&) {
    // Connected, but the server did not say: no devices known.
  }
  return access;
}

}  // namespace qh
