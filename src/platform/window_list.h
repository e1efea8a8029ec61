// The desktop's top-level windows, as plain values (capture_core/window_info.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_core/window_info.h"

namespace qh {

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
