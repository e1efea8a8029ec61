#include "capture_core/capture_request.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

namespace qh {

size_t countCharacters(std::string_view utf8, size_t limit) {
  UErrorCode status = U_ZERO_ERROR;
  // UText reads the UTF-8 in place; ill-formed bytes read as U+FFFD.
  std::unique_ptr<UText, decltype(&utext_close)> text(
      utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status),
      &utext_close);
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !breaks) {
    // ICU without its break data: bytes are an upper bound of characters, so only a text
    // whose byte count fits can be accepted safely.
    return utf8.size();
  }
  breaks->setText(text.get(), status);
  if (U_FAILURE(status)) return utf8.size();
  size_t count = 0;
  breaks->first();
  while (breaks->next() != icu::BreakIterator::DONE) {
    if (++count > limit) break;
  }
  return count;
}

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
    size_t length = countCharacters(it->second, maxAppLength);
    if (length == 0 || length > maxAppLength) {
      return CaptureArgumentError{"--capture-app must be 1 to " + std::to_string(maxAppLength) +
                                  " characters"};
    }
    request.app = it->second;
  }
  return request;
}

}  // namespace qh
