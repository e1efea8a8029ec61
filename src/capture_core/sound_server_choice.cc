/*
 * Turns environment variables into the paths used to find a sound server, without opening or
 * checking them. currentSoundServerEnvironment takes a snapshot, and the two path functions work
 * on that value alone, so they give the same answer for the same snapshot. Both treat an empty
 * variable as unset.
 */
#include "capture_core/sound_server_choice.h"

#include <cstdlib>

namespace qh {

namespace {

std::optional<std::string> nonEmpty(const std::optional<std::string>& value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read at the start
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

NativeSocket pipewireSocketFor(const SoundServerEnvironment& environment) {
  // Tested before any path is built, so a set PULSE_SERVER wins even over an absolute
  // PIPEWIRE_REMOTE.
  if (nonEmpty(environment.pulseServer)) return {std::nullopt, "PULSE_SERVER is set"};
  // The echo canceller takes one channel at its own rate, which the pulse server converts to.
  if (environment.voiceProcessing) return {std::nullopt, "voice processing"};
  const std::string remote = nonEmpty(environment.pipewireRemote).value_or("pipewire-0");
  // An absolute remote needs no runtime folder, so this comes before the folder lookup.
  if (remote.front() == '/') return {remote, {}};
  auto dir = nonEmpty(environment.pipewireRuntimeDir);
  if (!dir) dir = nonEmpty(environment.runtimeDir);
  // A relative PIPEWIRE_RUNTIME_DIR ends here too; only an unset or empty one falls back to
  // XDG_RUNTIME_DIR.
  if (!dir || dir->front() != '/') return {std::nullopt, "no runtime folder for PipeWire's socket"};
  std::string path = *dir;
  if (path.back() != '/') path += '/';
  return {path + remote, {}};
}

std::optional<std::string> pulseAudioPidFileFor(const SoundServerEnvironment& environment) {
  std::optional<std::string> dir = nonEmpty(environment.pulseRuntimePath);
  if (!dir) {
    dir = nonEmpty(environment.runtimeDir);
    // Only the fallback gets the subfolder: XDG_RUNTIME_DIR=/run/user/1000 gives
    // /run/user/1000/pulse/pid.
    if (dir) *dir += "/pulse";
  }
  if (!dir || dir->front() != '/') return std::nullopt;
  return *dir + "/pid";
}

SoundServerEnvironment currentSoundServerEnvironment(bool voiceProcessing) {
  // Filled by position, so the order must follow the struct's fields; two swapped strings would
  // still compile.
  return {variable("PULSE_SERVER"),
          variable("PIPEWIRE_REMOTE"),
          variable("PIPEWIRE_RUNTIME_DIR"),
          variable("XDG_RUNTIME_DIR"),
          voiceProcessing,
          variable("PULSE_RUNTIME_PATH")};
}

}  // namespace qh
