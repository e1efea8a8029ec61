/*
 * Turns the option map into a typed request; the first bad value ends parsing with an error
 * message, and options not given leave their fields unset.
 */
#include "capture_core/capture_request.h"

#include "base/unicode_text.h"

namespace qh {

std::variant<CaptureRequest, CaptureArgumentError> CaptureRequest::parse(
    const OptionValues& values) {
  CaptureRequest request;
  if (values.empty()) return request;
  if (auto it = values.find("--capture-pid"); it != values.end()) {
    auto pid = OptionText::parseInt32(it->second);
    if (!pid || *pid < 1) {
      return CaptureArgumentError{"--capture-pid must be a positive integer"};
    }
    request.pid = *pid;
  }
  if (auto it = values.find("--capture-app"); it != values.end()) {
    size_t length = unicode::characterCount(it->second, maxAppLength);
    // An empty name is an error, not the same as leaving the option out.
    if (length == 0 || length > maxAppLength) {
      return CaptureArgumentError{"--capture-app must be 1 to " + std::to_string(maxAppLength) +
                                  " characters"};
    }
    request.app = it->second;
  }
  return request;
}

}  // namespace qh
