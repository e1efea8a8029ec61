// The desktop's top-level windows, as plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

  bool operator==(const WindowInfo&) const = default;
};

// Lists top-level windows, front-most last (stacking order). Not thread-safe: one caller at a
// time, which is how the watcher's queue and the video recorder use it.
class WindowList {
 public:
  virtual ~WindowList() = default;
  // Whose windows to describe. Windows of other owners are left out before their titles and
  // states are read, which keeps a long window list cheap to poll.
  using OwnerFilter = std::function<bool(int32_t ownerPid)>;

  // Nothing when window information is unavailable (no display, or it went away). A null
  // filter lists every window.
  virtual std::optional<std::vector<WindowInfo>> windows(const OwnerFilter& wanted) = 0;
  std::optional<std::vector<WindowInfo>> windows() { return windows(nullptr); }
};

// The desktop's window list ($DISPLAY, through X11; platform/x11/x11_window_list.h).
std::shared_ptr<WindowList> makeDesktopWindowList();

}  // namespace qh
