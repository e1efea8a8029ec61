// One top-level window: the one value from the window list to its users (the microphone watch,
// the video recorder).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qh {

// Layers, on the window server's scale: 0 holds ordinary application windows and dialogs.
namespace WindowLayer {
inline constexpr int64_t desktop = -1000;
inline constexpr int64_t normal = 0;
inline constexpr int64_t floating = 3;  // toolbars, utility palettes, splash screens
inline constexpr int64_t dock = 20;
inline constexpr int64_t notification = 25;
inline constexpr int64_t menu = 101;       // menus, combo lists, tooltips, drag icons
inline constexpr int64_t unmanaged = 200;  // override-redirect windows of any kind
}  // namespace WindowLayer

struct WindowInfo {
  uint32_t id = 0;
  int32_t ownerPid = 0;              // 0 when no owner process is known
  std::optional<std::string> title;  // UTF-8
  bool onScreen = false;             // mapped, viewable and not minimised
  int64_t layer = WindowLayer::normal;
  // In pixels; the position is relative to the screen's top-left corner.
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  // The owner's application id. The window list leaves it empty; the microphone watch fills it
  // in for the windows it reports on.
  std::optional<std::string> ownerAppId;

  bool operator==(const WindowInfo&) const = default;
};

}  // namespace qh
