// Turns captured screen pictures (packed 32-bit RGB, as X servers and compositors hand them out)
// into the encoder's pictures: fitted inside the encoded size keeping the aspect ratio, centred
// on black, converted to planar 4:2:0 BT.709 video range in one pass (libswscale when the
// picture is scaled, a direct conversion when it is not). Every capture service uses this one
// path, so pictures look the same whichever service took them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "capture_core/video_picture.h"

struct SwsContext;

namespace qh {

// Byte order of a packed 32-bit pixel in memory ("x" is an unused byte).
enum class PackedPixelFormat { bgrx, bgra, rgbx, rgba, xrgb, xbgr };

// Where a source of `source` pixels lands inside `target`: the largest even-sized rectangle of
// the same aspect ratio, centred on even coordinates (4:2:0 chroma covers 2x2 pixels).
struct FittedRect {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const FittedRect&, const FittedRect&) = default;
};
FittedRect fitInside(PixelSize source, PixelSize target);

// Picture buffers of one size, reused once every copy of the picture made from them is gone.
// At most `capacity` are pooled. Thread-safe: pictures may be released on any thread.
class PicturePool {
 public:
  PicturePool(PixelSize size, size_t capacity);
  ~PicturePool();
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;

  struct Buffer {
    std::array<uint8_t*, 3> planes{};
    std::array<int32_t, 3> strides{};
    FittedRect painted;  // the area the last picture covered; the rest is black
    std::unique_ptr<uint8_t[], void (*)(void*)> bytes{nullptr, nullptr};
  };

  // A free buffer, or null when `capacity` buffers are all in pictures still held.
  Buffer* acquire();
  // A buffer outside the pool, for one picture only: it is freed when that picture's last copy
  // goes.
  std::unique_ptr<Buffer> extra() const;
  // A picture over a pooled `buffer` that hands it back to the pool when its last copy goes.
  VideoPicture picture(Buffer* buffer);
  // A picture that owns an extra buffer.
  VideoPicture picture(std::unique_ptr<Buffer> buffer) const;
  PixelSize size() const { return size_; }

 private:
  struct Shared;
  PixelSize size_;
  std::shared_ptr<Shared> shared_;
};

// What `PictureScaler::convert` does when every pooled buffer is still held downstream.
enum class WhenPoolFull {
  skip,      // no picture: the caller grabs again on its next tick
  allocate,  // a buffer of its own for this picture (a stream whose picture may not come again)
};

// One converter per stream. Not thread-safe: one stream's thread uses it. The pictures it
// returns may outlive it.
class PictureScaler {
 public:
  static constexpr size_t kPoolCapacity = 8;

  PictureScaler(PixelSize target, WhenPoolFull whenFull);
  ~PictureScaler();
  PictureScaler(const PictureScaler&) = delete;
  PictureScaler& operator=(const PictureScaler&) = delete;

  // One picture of `width` x `height` pixels whose rows are `stride` bytes apart. An empty
  // picture when the source size is not usable (zero, or a stride shorter than a row), when the
  // target is not even, or (WhenPoolFull::skip) when every pool buffer is still held.
  VideoPicture convert(const uint8_t* pixels, int width, int height, int stride,
                       PackedPixelFormat format);

  PixelSize target() const { return pool_.size(); }

 private:
  PicturePool pool_;
  WhenPoolFull whenFull_;
  SwsContext* context_ = nullptr;
  int contextWidth_ = 0, contextHeight_ = 0;
  PackedPixelFormat contextFormat_ = PackedPixelFormat::bgrx;
  FittedRect contextRect_;
};

}  // namespace qh
