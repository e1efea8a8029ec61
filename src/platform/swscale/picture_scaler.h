// Turns captured screen pictures (packed 32-bit RGB, as X servers and compositors hand them out)
// into the encoder's pictures: fitted inside the encoded size keeping the aspect ratio, centred
// on black, converted to planar 4:2:0 BT.709 video range. Every capture service uses this one
// path, so pictures look the same whichever service took them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "capture_core/video_picture.h"

struct SwsContext;

namespace qh {

// Byte order of a packed 32-bit pixel in memory ("x" is an unused byte).
enum class PackedPixelFormat { bgrx, bgra, rgbx, rgba, xrgb, xbgr };

// Where a source of `source` pixels lands inside `target`: the largest even-sized rectangle of
// the same aspect ratio, centred on even coordinates.
struct FittedRect {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const FittedRect&, const FittedRect&) = default;
};
FittedRect fitInside(PixelSize source, PixelSize target);

// Not thread-safe: one stream's thread uses it. The pictures it returns may outlive it.
class PictureScaler {
 public:
  explicit PictureScaler(PixelSize target);
  ~PictureScaler();
  PictureScaler(const PictureScaler&) = delete;
  PictureScaler& operator=(const PictureScaler&) = delete;

  // One picture of `width` x `height` pixels whose rows are `stride` bytes apart. An empty
  // picture when the source size is not usable (zero, or a stride shorter than a row).
  VideoPicture convert(const uint8_t* pixels, int width, int height, int stride,
                       PackedPixelFormat format);

  PixelSize target() const { return target_; }

 private:
  struct Buffer;
  std::shared_ptr<Buffer> freeBuffer(const FittedRect& rect);

  PixelSize target_;
  SwsContext* context_ = nullptr;
  // Buffers handed out stay here; one whose only owner is this pool is free again.
  std::vector<std::shared_ptr<Buffer>> pool_;
};

}  // namespace qh
