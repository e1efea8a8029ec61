// Plain values for the playback streams that system-audio capture can target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qh {

// One playback stream of the sound server (a sink input): objectID is its index.
struct AudioProcess {
  uint32_t objectID = 0;
  int32_t pid = 0;
  std::optional<std::string> appId;
  friend bool operator==(const AudioProcess&, const AudioProcess&) = default;
};

// What a system-audio capture listens to: chosen streams, in list order, or everything.
struct TapTarget {
  bool systemWide = true;
  std::vector<uint32_t> processes;  // non-empty when !systemWide

  static TapTarget wholeSystem() { return {}; }
  static TapTarget of(std::vector<uint32_t> ids) { return {false, std::move(ids)}; }
  friend bool operator==(const TapTarget& a, const TapTarget& b) {
    return a.systemWide == b.systemWide && (a.systemWide || a.processes == b.processes);
  }
};

enum class SystemAudioScope { process, system };

inline const char* toString(SystemAudioScope scope) {
  return scope == SystemAudioScope::process ? "process" : "system";
}

}  // namespace qh
