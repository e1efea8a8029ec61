// What the recording asks of the system before it loads a sound server's library, so that it
// maps only the library of the server it will speak to.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qh {

// Whether a server listens on the Unix socket at `path`: one non-blocking connect, which a
// listening socket answers at once (a full backlog is a busy server, and counts).
bool socketAnswers(const std::string& path);

// The pid in the PulseAudio daemon's pid file at `pidFile`, when that process still runs and is
// PulseAudio itself: then PulseAudio, not PipeWire, manages the audio. None for a missing or
// unreadable file, a pid that is gone, or one now used by another program.
std::optional<pid_t> runningPulseAudio(const std::string& pidFile);

}  // namespace qh
