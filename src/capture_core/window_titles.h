// Which windows belong to a microphone user, with their titles cleaned, ordered and limited.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_core/window_info.h"

namespace qh {

namespace WindowTitles {

// In characters (grapheme clusters) and also in UTF-16 code units.
inline constexpr int maxTitleLength = 300;
inline constexpr int maxWindows = 20;

// The layer-0 windows owned by the user, each with its title cleaned and never empty: on-screen
// ones first, then off-screen ones, each in list order; at most maxWindows.
std::vector<WindowInfo> entries(int32_t userPid, const std::optional<std::string>& userAppId,
                                const std::vector<WindowInfo>& windows);

// The titles of entries(), in the same order.
std::vector<std::string> titles(int32_t userPid, const std::optional<std::string>& userAppId,
                                const std::vector<WindowInfo>& windows);

// A window belongs to the user by process id (for a real pid), or by application id: the same
// id, or the user's id extends the window owner's ("org.app.Meet.renderer" uses the windows of
// "org.app.Meet"; never the other way round).
bool ownerMatches(int32_t windowPid, const std::optional<std::string>& windowAppId, int32_t userPid,
                  const std::optional<std::string>& userAppId);

// Drops direction controls and byte-order marks, turns controls, line separators and white
// space into single blanks, trims, and cuts to maxTitleLength. Invalid UTF-8 reads as U+FFFD.
// May return an empty text.
std::string clean(std::string_view title);

}  // namespace WindowTitles
}  // namespace qh
