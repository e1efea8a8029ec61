// Which processes' audio the host asked for (--capture-pid, --capture-app).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qh {

struct CaptureRequest {
  std::optional<int32_t> pid;
  std::optional<std::string> app;

  // Neither given: the whole system's audio.
  bool isEmpty() const { return !pid && !app; }
  friend bool operator==(const CaptureRequest&, const CaptureRequest&) = default;
};

}  // namespace qh
