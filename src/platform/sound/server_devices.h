// The recording's devices over any capture server: the sources and notices over one shared
// connection, made on first use, and the permissions as the server grants them.
#pragma once

#include <functional>
#include <memory>

#include "platform/recording_devices.h"
#include "platform/sound/capture_server.h"

namespace qh {

// Returns a connected server or throws SoundServerError.
using ConnectCaptureServer = std::function<std::shared_ptr<CaptureServer>()>;
// True for the server's refusal of this client (a SoundServerError of `connect` or a query).
using IsAccessDenied = std::function<bool(const SoundServerError&)>;

std::shared_ptr<RecordingDevices> makeCaptureServerDevices(ConnectCaptureServer connect,
                                                           IsAccessDenied accessDenied);

}  // namespace qh
