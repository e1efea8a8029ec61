// The parts of the screen that belong to windows a screen capture leaves out.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/window_list.h"

namespace qh::x11 {

struct MaskRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const MaskRect&, const MaskRect&) = default;
};

// The visible areas, inside `clip`, of the on-screen windows for which `excluded` holds: each
// such window's rectangle less every on-screen window stacked above it. `windows` is in
// stacking order, front-most last. The rectangles do not overlap.
std::vector<MaskRect> maskedAreas(const std::vector<WindowInfo>& windows,
                                  const std::function<bool(const WindowInfo&)>& excluded,
                                  MaskRect clip);

}  // namespace qh::x11
