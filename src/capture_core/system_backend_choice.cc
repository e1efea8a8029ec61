/*
 * Chooses the system audio source from the requested backend and the state of the process tap,
 * then words the scope that choice yields. The decision comes first, and its kind determines
 * whether the tap target matters at all when the scope is described.
 */
#include "capture_core/system_backend_choice.h"

namespace qh {

std::optional<SystemBackend> parseSystemBackend(std::string_view word) {
  if (word == "auto") return SystemBackend::automatic;
  if (word == "tap") return SystemBackend::tap;
  if (word == "sck") return SystemBackend::sck;
  return std::nullopt;
}

namespace SystemBackendChoice {

SystemBackendDecision decide(SystemBackend requested, bool tapAvailable, bool tapFailed) {
  switch (requested) {
    case SystemBackend::sck:
      return SystemBackendDecision::sck("--backend sck");
    case SystemBackend::tap:
      // An explicit request for the tap never falls back. Availability is tested first, so a tap
      // that is both unavailable and failed reports "unsupported-os"; a failure alone carries no
      // code.
      if (!tapAvailable) return SystemBackendDecision::fail("unsupported-os");
      if (tapFailed) return SystemBackendDecision::fail();
      return SystemBackendDecision::tap();
    case SystemBackend::automatic:
      break;
  }
  // The automatic choice cannot fail: either tap problem leads to the sink monitor, with the
  // reason recorded.
  if (!tapAvailable) return SystemBackendDecision::sck(kTapUnavailable);
  if (tapFailed) return SystemBackendDecision::sck("process tap failed");
  return SystemBackendDecision::tap();
}

Scope scope(const SystemBackendDecision& decision, const std::optional<TapTarget>& target,
            const CaptureRequest& request) {
  using Kind = SystemBackendDecision::Kind;
  switch (decision.kind) {
    case Kind::fail:
      return {SystemAudioScope::system, "no system audio backend"};
    case Kind::sck:
      return {SystemAudioScope::system, request.isEmpty()
                                            ? "no capture target given"
                                            : "the sink monitor cannot target a process"};
    case Kind::tap:
      break;
  }
  // Only a tap with a target that is not system-wide narrows the scope to processes. An absent or
  // system-wide target falls through, and the request tells whether nothing was asked for or
  // nothing matched.
  if (target && !target->systemWide) {
    return {SystemAudioScope::process, std::to_string(target->processes.size()) +
                                           " process object(s) match the capture target"};
  }
  return {SystemAudioScope::system, request.isEmpty()
                                        ? "no capture target given"
                                        : "no process object matches the capture target"};
}

}  // namespace SystemBackendChoice
}  // namespace qh
