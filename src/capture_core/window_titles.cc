#include "capture_core/window_titles.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "base/unicode_text.h"

namespace qh::WindowTitles {
namespace {

bool isDropped(UChar32 c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool isBlank(UChar32 c) {
  const auto codePoint = static_cast<char32_t>(c);
  return unicode::isControl(codePoint) || c == 0x2028 || c == 0x2029 ||
         unicode::isWhiteSpace(codePoint);
}

}  // namespace

bool ownerMatches(int32_t windowPid, const std::optional<std::string>& windowAppId, int32_t userPid,
                  const std::optional<std::string>& userAppId) {
  if (userPid > 0 && userPid == windowPid) return true;
  if (!windowAppId || !userAppId || windowAppId->empty() || userAppId->empty()) {
    return false;
  }
  const std::string& owner = *windowAppId;
  const std::string& user = *userAppId;
  return user == owner || (user.size() > owner.size() &&
                           user.compare(0, owner.size(), owner) == 0 && user[owner.size()] == '.');
}

std::string clean(std::string_view title) {
  // Built directly as UTF-8, counting UTF-16 units on the way; ICU strings are made only for
  // the rare title that needs cutting. Most titles are ASCII, which needs no property lookup:
  // there the blanks are the controls, the space and DEL.
  std::string out;
  out.reserve(title.size());
  int32_t units = 0;
  bool pendingBlank = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(title.data());
  const auto length = static_cast<int32_t>(title.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    const bool blank = c < 0x80 ? (c <= 0x20 || c == 0x7F) : (!isDropped(c) && isBlank(c));
    if (blank) {
      pendingBlank = !out.empty();
      continue;
    }
    if (c >= 0x80 && isDropped(c)) continue;
    if (pendingBlank) {
      out.push_back(' ');
      ++units;
      pendingBlank = false;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      char encoded[U8_MAX_LENGTH];
      int32_t n = 0;
      U8_APPEND_UNSAFE(encoded, n, c);
      out.append(encoded, static_cast<size_t>(n));
    }
    units += U16_LENGTH(c);
  }
  // A run of blanks at the end was never written, which is the one trailing blank removed.
  if (units > maxTitleLength) {
    // Cut at a character boundary within both limits, then drop the blank that may end up last.
    out.resize(unicode::characterPrefix(out, maxTitleLength, maxTitleLength).size());
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
  return out;
}

std::vector<WindowInfo> entries(int32_t userPid, const std::optional<std::string>& userAppId,
                                const std::vector<WindowInfo>& windows) {
  std::vector<WindowInfo> onScreen;
  std::vector<WindowInfo> offScreen;
  for (const WindowInfo& window : windows) {
    if (window.layer != 0 || !window.title) continue;
    if (!ownerMatches(window.ownerPid, window.ownerAppId, userPid, userAppId)) continue;
    std::string title = clean(*window.title);
    if (title.empty()) continue;
    WindowInfo entry = window;
    entry.title = std::move(title);
    (window.onScreen ? onScreen : offScreen).push_back(std::move(entry));
  }
  for (auto& entry : offScreen) {
    if (onScreen.size() >= static_cast<size_t>(maxWindows)) break;
    onScreen.push_back(std::move(entry));
  }
  if (onScreen.size() > static_cast<size_t>(maxWindows)) onScreen.resize(maxWindows);
  return onScreen;
}

std::vector<std::string> titles(int32_t userPid, const std::optional<std::string>& userAppId,
                                const std::vector<WindowInfo>& windows) {
  std::vector<std::string> result;
  for (auto& entry : entries(userPid, userAppId, windows))
    result.push_back(std::move(*entry.title));
  return result;
}

}  // namespace qh::WindowTitles
