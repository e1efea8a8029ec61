// Captured BGRX pixels into encoder pictures: fitted into the encoded size with the aspect ratio
// kept (black bars around), converted to planar 4:2:0 BT.709 video range in one pass (libswscale
// when the picture is scaled, a direct conversion when it is not).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capture_core/video_picture.h"

struct SwsContext;

namespace qh::x11 {

// Where a source of `source` pixels lands inside `target`: the largest rectangle of the source's
// aspect ratio that fits, centred, with even position and size (4:2:0 chroma covers 2x2 pixels).
struct FitRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const FitRect&, const FitRect&) = default;
};
FitRect fitInside(int64_t sourceWidth, int64_t sourceHeight, PixelSize target);

// Picture buffers of one size, reused once every copy of the picture made from them is gone.
// At most `capacity` exist at a time. Thread-safe: pictures may be released on any thread.
class PicturePool {
 public:
  PicturePool(PixelSize size, size_t capacity);
  ~PicturePool();
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;

  struct Buffer {
    std::array<uint8_t*, 3> planes{};
    std::array<int32_t, 3> strides{};
    FitRect painted;  // the area the last picture covered; the rest is black
    std::unique_ptr<uint8_t[], void (*)(void*)> bytes{nullptr, nullptr};
  };

  // A free buffer, or null when `capacity` buffers are all in pictures still held.
  Buffer* acquire();
  // A picture over `buffer` that hands it back to the pool when its last copy goes.
  VideoPicture picture(Buffer* buffer);
  PixelSize size() const { return size_; }

 private:
  struct Shared;
  PixelSize size_;
  std::shared_ptr<Shared> shared_;
};

// One converter per stream, used from the stream's thread only.
class PictureScaler {
 public:
  explicit PictureScaler(PixelSize target, size_t poolCapacity = 8);
  ~PictureScaler();
  PictureScaler(const PictureScaler&) = delete;
  PictureScaler& operator=(const PictureScaler&) = delete;

  // Fits BGRX pixels (4 bytes each, `stride` bytes a row) into a new picture; an empty picture
  // when every pool buffer is still held downstream (the frame is skipped, not queued).
  VideoPicture convert(const uint8_t* bgrx, int32_t width, int32_t height, int32_t stride);
  PixelSize target() const { return pool_.size(); }

 private:
  PicturePool pool_;
  SwsContext* context_ = nullptr;
  int32_t contextWidth_ = 0, contextHeight_ = 0;
  FitRect contextRect_;
};

}  // namespace qh::x11
