// Backend choice and capture scope for the recorder's system-audio source.
#pragma once

#include "capture_core/audio_process.h"
#include "capture_core/capture_request.h"

#include <optional>
#include <string>
#include <utility>

namespace qh::BackendChoice {

// The outcome of decide(): record through a process tap, record the whole sink, or give up.
enum class Kind { tap, monitor, fail };

// Starts as fail, so a decision nobody filled in never selects a source.
struct Decision {
  Kind kind = Kind::fail;
  std::string reason;  // monitor: why the whole-system source was chosen
};

inline constexpr const char* kTapUnavailable =
    "process taps need a sound server with per-stream capture";

// `requested` is the --backend text; anything but "tap" and "sck" counts as "auto".
inline Decision decide(const std::string& requested, bool tapAvailable, bool tapFailed) {
  if (requested == "sck") return {Kind::monitor, "--backend sck"};
  // An explicit tap has no fallback: decide("tap", true, true) gives fail, while "auto" with the
  // same flags gives monitor with "process tap failed".
  if (requested == "tap")
    return tapAvailable && !tapFailed ? Decision{Kind::tap, {}} : Decision{Kind::fail, {}};
  // Checked before the failure flag, so a missing capability is the reason given when both apply.
  if (!tapAvailable) return {Kind::monitor, kTapUnavailable};
  if (tapFailed) return {Kind::monitor, "process tap failed"};
  return {Kind::tap, {}};
}

// Reports process scope only for a tap with a target that is not system-wide. Two matching
// processes give "2 process object(s) match the capture target"; every other case is system scope,
// with the reason telling them apart.
inline std::pair<SystemAudioScope, std::string> scope(const Decision& decision,
                                                      const std::optional<TapTarget>& target,
                                                      const CaptureRequest& request) {
  switch (decision.kind) {
    case Kind::fail:
      return {SystemAudioScope::system, "no system audio backend"};
    case Kind::monitor:
      return {SystemAudioScope::system, request.isEmpty()
                                            ? "no capture target given"
                                            : "the sink monitor cannot target a process"};
    case Kind::tap:
      if (target && !target->systemWide) {
        return {SystemAudioScope::process, std::to_string(target->processes.size()) +
                                               " process object(s) match the capture target"};
      }
      return {SystemAudioScope::system, request.isEmpty()
                                            ? "no capture target given"
                                            : "no process object matches the capture target"};
  }
  // Reached only if kind holds a value outside the enum.
  return {SystemAudioScope::system, "no system audio backend"};
}

}  // namespace qh::BackendChoice
