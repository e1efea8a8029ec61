#include "capture_core/system_backend_choice.h"

namespace qh::SystemBackendChoice {

SystemBackendDecision decide(const std::string& requested, bool tapAvailable, bool tapFailed) {
  if (requested == "sck") return SystemBackendDecision::sck("--backend sck");
  if (requested == "tap") {
    if (!tapAvailable) return SystemBackendDecision::fail("unsupported-os");
    if (tapFailed) return SystemBackendDecision::fail();
    return SystemBackendDecision::tap();
  }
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
  if (target && !target->systemWide) {
    return {SystemAudioScope::process, std::to_string(target->processes.size()) +
                                           " process object(s) match the capture target"};
  }
  return {SystemAudioScope::system, request.isEmpty()
                                        ? "no capture target given"
                                        : "no process object matches the capture target"};
}

}  // namespace qh::SystemBackendChoice
