// Which windows belong to a microphone user, with their titles cleaned, ordered and limited.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

// One window as the window list gives it.
struct ScreenWindow {
  int32_t ownerPid = 0;
  std::optional<std::string> ownerBundleID;
  int64_t layer = 0;  // 0: ordinary application windows
  std::optional<std::string> title;
  bool onScreen = false;

  bool operator==(const ScreenWindow&) const = default;
};

// One reported window: a cleaned, non-empty title.
struct WindowEntry {
  std::string title;
  bool onScreen = false;

  bool operator==(const WindowEntry&) const = default;
};

namespace WindowTitles {

// In characters (grapheme clusters) and also in UTF-16 code units.
inline constexpr int maxTitleLength = 300;
inline constexpr int maxWindows = 20;

// The layer-0 windows owned by the user with cleaned, non-empty titles: on-screen ones first,
// then off-screen ones, each in list order; at most maxWindows.
std::vector<WindowEntry> entries(int32_t userPid, const std::optional<std::string>& userBundleID,
                                 const std::vector<ScreenWindow>& windows);

// The titles of entries(), in the same order.
std::vector<std::string> titles(int32_t userPid, const std::optional<std::string>& userBundleID,
                                const std::vector<ScreenWindow>& windows);

// A window belongs to the user by process id (for a real pid), or by application id: the same
// id, or the user's id extends the window owner's ("org.app.Meet.renderer" uses the windows of
// "org.app.Meet"; never the other way round).
bool ownerMatches(int32_t windowPid, const std::optional<std::string>& windowBundleID,
                  int32_t userPid, const std::optional<std::string>& userBundleID);

// Drops direction controls and byte-order marks, turns controls, line separators and white
// space into single blanks, trims, and cuts to maxTitleLength. Invalid UTF-8 reads as U+FFFD.
// May return an empty text.
std::string clean(std::string_view title);

}  // namespace WindowTitles
}  // namespace qh
