// Which protocol a recording speaks to the sound server: PipeWire's own, where PipeWire manages
// the audio, or the PulseAudio protocol (PulseAudio, or PipeWire's pulse server) as before.
#pragma once

#include <optional>
#include <string>

namespace qh {

// What the choice reads from the environment and the options.
struct SoundServerEnvironment {
  std::optional<std::string> pulseServer;         // PULSE_SERVER
  std::optional<std::string> pipewireRemote;      // PIPEWIRE_REMOTE
  std::optional<std::string> pipewireRuntimeDir;  // PIPEWIRE_RUNTIME_DIR
  std::optional<std::string> runtimeDir;          // XDG_RUNTIME_DIR
  bool voiceProcessing = false;                   // --aec
  std::optional<std::string> pulseRuntimePath;    // PULSE_RUNTIME_PATH
};

// The PipeWire socket to ask before the native path is taken, as an absolute path; or, with no
// path, why the pulse protocol is taken without asking (PULSE_SERVER names a server, voice
// processing is asked for, no runtime folder to find the socket in).
struct NativeSocket {
  std::optional<std::string> path;
  std::string reason;
};

NativeSocket pipewireSocketFor(const SoundServerEnvironment& environment);

// Where a running PulseAudio daemon keeps its pid file (PULSE_RUNTIME_PATH, else the "pulse"
// folder of XDG_RUNTIME_DIR), as an absolute path; none without either.
std::optional<std::string> pulseAudioPidFileFor(const SoundServerEnvironment& environment);

// The environment of this process, with `voiceProcessing`.
SoundServerEnvironment currentSoundServerEnvironment(bool voiceProcessing);

}  // namespace qh
