// The program's one error value: every failure the host sees carries a code and a message.
#pragma once

#include <stdexcept>
#include <string>

namespace qh {

struct HelperError : std::runtime_error {
  HelperError(std::string code_, std::string message_)
      : std::runtime_error(message_), code(std::move(code_)), message(std::move(message_)) {}

  // Lower-case words joined by hyphens ("io-error", "mic-permission-denied").
  std::string code;
  // English sentence fragment without a final full stop.
  std::string message;

  bool isPermissionDenied() const {
    static constexpr std::string_view kSuffix = "permission-denied";
    return code.size() >= kSuffix.size() &&
           code.compare(code.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
  }
};

inline bool operator==(const HelperError& a, const HelperError& b) {
  return a.code == b.code && a.message == b.message;
}

}  // namespace qh
