/*
 * Works out which screen rectangles have to be blanked so that excluded windows stay out of a
 * screen picture. maskedAreas() clips each excluded window to the captured area, then cuts away
 * the on-screen windows stacked above it one at a time, with subtract() splitting what remains
 * around each overlap.
 */
#include "platform/x11/screen_mask.h"

#include <algorithm>

namespace qh::x11 {

namespace {

MaskRect intersect(MaskRect a, MaskRect b) {
  // The far edges are summed in 64 bits, because a position plus a size near INT32_MAX would
  // overflow 32 bits.
  const int64_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int64_t x1 = std::min<int64_t>(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
  const int64_t y1 = std::min<int64_t>(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
          static_cast<int32_t>(y1 - y0)};
}

bool empty(MaskRect r) { return r.width <= 0 || r.height <= 0; }

// a less b: up to four pieces (above, below, left, right of the overlap).
void subtract(MaskRect a, MaskRect b, std::vector<MaskRect>& out) {
  const MaskRect o = intersect(a, b);
  if (empty(o)) {
    out.push_back(a);
    return;
  }
  // With a = 100x100 at (0, 0) and b = 50x40 at (20, 30), this gives 100x30 above, 100x30 below,
  // 20x40 left and 30x40 right.
  if (o.y > a.y) out.push_back({a.x, a.y, a.width, o.y - a.y});
  if (o.y + o.height < a.y + a.height) {
    out.push_back({a.x, o.y + o.height, a.width, a.y + a.height - (o.y + o.height)});
  }
  if (o.x > a.x) out.push_back({a.x, o.y, o.x - a.x, o.height});
  if (o.x + o.width < a.x + a.width) {
    out.push_back({o.x + o.width, o.y, a.x + a.width - (o.x + o.width), o.height});
  }
}

MaskRect rectOf(const WindowInfo& w) {
  return {w.x, w.y, static_cast<int32_t>(std::min<uint32_t>(w.width, INT32_MAX)),
          static_cast<int32_t>(std::min<uint32_t>(w.height, INT32_MAX))};
}

}  // namespace

std::vector<MaskRect> maskedAreas(const std::vector<WindowInfo>& windows,
                                  const std::function<bool(const WindowInfo&)>& excluded,
                                  MaskRect clip) {
  std::vector<MaskRect> result;
  std::vector<MaskRect> pieces, next;
  for (size_t i = 0; i < windows.size(); ++i) {
    if (!windows[i].onScreen || !excluded(windows[i])) continue;
    pieces.assign(1, intersect(rectOf(windows[i]), clip));
    if (empty(pieces[0])) continue;
    // Everything above it, excluded or not, hides it there; an excluded one above is masked in
    // its own turn, so the pieces never overlap.
    for (size_t j = i + 1; j < windows.size() && !pieces.empty(); ++j) {
      if (!windows[j].onScreen) continue;
      next.clear();
      for (const MaskRect& piece : pieces) subtract(piece, rectOf(windows[j]), next);
      pieces.swap(next);
    }
    // What is left was hidden by nothing above it; a fully covered window adds nothing.
    result.insert(result.end(), pieces.begin(), pieces.end());
  }
  return result;
}

}  // namespace qh::x11
