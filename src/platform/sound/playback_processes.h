// The playback streams of a sound server as process records, as both servers' connections give
// them for SoundServer::audioProcesses.
#pragma once

#include <vector>

#include "capture_core/audio_process.h"
#include "platform/sound_server.h"

namespace qh {

// objectID = the stream's index, its pid, and the application id of its process (the stream's
// own application.id when the process has none); empty when the server cannot be asked.
std::vector<AudioProcess> playbackProcesses(SoundServer& server);

}  // namespace qh
