// Which processes' audio the host asked for (--capture-pid, --capture-app).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "capture_core/option_text.h"

namespace qh {

struct CaptureArgumentError {
  std::string message;
  friend bool operator==(const CaptureArgumentError&, const CaptureArgumentError&) = default;
};

struct CaptureRequest {
  std::optional<int32_t> pid;
  std::optional<std::string> app;

  // The options this request owns.
  static constexpr std::array<std::string_view, 2> flags = {"--capture-pid", "--capture-app"};
  // Longest --capture-app, in user-perceived characters.
  static constexpr size_t maxAppLength = 512;

  // Reads the capture options of `values`; other options are not looked at.
  static std::variant<CaptureRequest, CaptureArgumentError> parse(const OptionValues& values);

  // Neither given: the whole system's audio.
  bool isEmpty() const { return !pid && !app; }
  friend bool operator==(const CaptureRequest&, const CaptureRequest&) = default;
};

}  // namespace qh
