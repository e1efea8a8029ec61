// The recorder's platform on Linux: the engine's recording session and resampler, and the
// sound server's sources and default-device listeners over one shared connection.
#pragma once

#include <memory>

#include "helper/recorder.h"

namespace qh {

// Nothing connects yet: the sound server is reached on first use, from the start sequence.
std::shared_ptr<RecorderPlatform> makeSoundServerPlatform();

}  // namespace qh
