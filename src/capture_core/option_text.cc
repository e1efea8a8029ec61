/*
 * Turns option text into integers in three steps: strip one sign, require digits only, then
 * convert the unsigned magnitude and apply the sign. The 32-bit reader runs the 64-bit one and
 * narrows its result by range, so both accept the same spellings.
 */
#include "capture_core/option_text.h"

#include <charconv>
#include <limits>

namespace qh::OptionText {

std::optional<int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // A second sign, as in "+-5", is rejected here, since only one was removed above.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the magnitude unsigned so that the most negative value is reachable.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (negative) {
    // The magnitude 9223372036854775808 is valid only with a minus. It has no positive int64_t to
    // negate, so the next line returns the minimum directly.
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    if (magnitude == kMaxPositive + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<int32_t> parseInt32(std::string_view text) {
  auto value = parseInt64(text);
  if (!value || *value < std::numeric_limits<int32_t>::min() ||
      *value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*value);
}

}  // namespace qh::OptionText
