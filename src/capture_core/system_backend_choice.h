// Which system-audio source to use for --backend, and the capture scope it gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "capture_core/audio_process.h"
#include "capture_core/capture_request.h"

namespace qh {

// The --backend choice. `sck` is the whole-system source (the default sink's monitor); the
// names are the --backend words, `automatic` standing for "auto".
enum class SystemBackend { automatic, tap, sck };

// The backend a --backend word names; nothing for any other word (the words are case-sensitive).
std::optional<SystemBackend> parseSystemBackend(std::string_view word);

// `sck` is the whole-system source (the default sink's monitor); the name is the --backend word.
struct SystemBackendDecision {
  enum class Kind { sck, fail, tap };
  Kind kind = Kind::tap;
  std::string reason;               // sck only
  std::optional<std::string> code;  // fail only

  static SystemBackendDecision sck(std::string reason) {
    return {Kind::sck, std::move(reason), {}};
  }
  static SystemBackendDecision fail(std::optional<std::string> code = std::nullopt) {
    return {Kind::fail, {}, std::move(code)};
  }
  static SystemBackendDecision tap() { return {}; }
  friend bool operator==(const SystemBackendDecision&, const SystemBackendDecision&) = default;
};

namespace SystemBackendChoice {

// Texts shared with the recorder, which reports them.
inline constexpr const char* kTapUnavailable =
    "process taps need a sound server with per-stream capture";
inline constexpr const char* kFallbackSuffix = "); falling back to the sink monitor";

SystemBackendDecision decide(SystemBackend requested, bool tapAvailable, bool tapFailed);

struct Scope {
  SystemAudioScope scope = SystemAudioScope::system;
  std::string reason;
  friend bool operator==(const Scope&, const Scope&) = default;
};

// `target` is the process tap's current target; absent for the sink monitor.
Scope scope(const SystemBackendDecision& decision, const std::optional<TapTarget>& target,
            const CaptureRequest& request);

}  // namespace SystemBackendChoice
}  // namespace qh
