// Pictures on their way from a capture stream to the MP4 writer, as plain values.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace qh {

// The size of a picture in pixels.
struct PixelSize {
  int64_t width = 0;
  int64_t height = 0;

  // "1920x1080".
  std::string description() const { return std::to_string(width) + "x" + std::to_string(height); }
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// One captured picture, already at the encoded size and in the encoder's layout: planar 4:2:0
// YCbCr (Y, then Cb and Cr at half width and half height), BT.709 matrix, video range. The
// capture stream scales and converts once; the writer hands the planes to the encoder without
// copying them again.
//
// A picture is immutable once made. It is a cheap value: copies share `storage`, which keeps
// the planes alive (a buffer pool may hand its buffer back when the last copy goes). The video
// recorder keeps the last one to repeat it while the picture does not change.
struct VideoPicture {
  PixelSize size;
  std::array<const uint8_t*, 3> planes{};  // Y, Cb, Cr
  std::array<int32_t, 3> strides{};        // bytes from one row to the next, per plane
  std::shared_ptr<const void> storage;     // owns the bytes the planes point into

  bool empty() const { return planes[0] == nullptr; }
};

}  // namespace qh
