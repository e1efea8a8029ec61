#include "platform/swscale/picture_scaler.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace qh {
namespace {

AVPixelFormat avFormat(PackedPixelFormat format) {
  switch (format) {
    case PackedPixelFormat::bgrx:
      return AV_PIX_FMT_BGR0;
    case PackedPixelFormat::bgra:
      return AV_PIX_FMT_BGRA;
    case PackedPixelFormat::rgbx:
      return AV_PIX_FMT_RGB0;
    case PackedPixelFormat::rgba:
      return AV_PIX_FMT_RGBA;
    case PackedPixelFormat::xrgb:
      return AV_PIX_FMT_0RGB;
    case PackedPixelFormat::xbgr:
      return AV_PIX_FMT_0BGR;
  }
  return AV_PIX_FMT_BGR0;
}

int64_t even(int64_t v) { return v & ~int64_t{1}; }

// At most this many pictures in flight per stream (encoder queue, the last picture kept for
// repeats, the one being made); beyond it a fresh buffer is made and dropped when it comes back.
constexpr size_t kPoolLimit = 8;

}  // namespace

FittedRect fitInside(PixelSize source, PixelSize target) {
  if (source.width <= 0 || source.height <= 0 || target.width <= 0 || target.height <= 0) return {};
  // Compare source.w / source.h with target.w / target.h without rounding.
  int64_t width = target.width;
  int64_t height = target.height;
  if (source.width * target.height > target.width * source.height) {
    height = (target.width * source.height + source.width / 2) / source.width;
  } else {
    width = (target.height * source.width + source.height / 2) / source.height;
  }
  width = std::max<int64_t>(2, even(std::min(width, target.width)));
  height = std::max<int64_t>(2, even(std::min(height, target.height)));
  return {even((target.width - width) / 2), even((target.height - height) / 2), width, height};
}

struct PictureScaler::Buffer {
  std::vector<uint8_t> bytes;
  FittedRect filledFor;  // the rectangle whose surroundings are black
  bool black = false;
};

PictureScaler::PictureScaler(PixelSize target) : target_(target) {}

PictureScaler::~PictureScaler() { sws_freeContext(context_); }

std::shared_ptr<PictureScaler::Buffer> PictureScaler::freeBuffer(const FittedRect& rect) {
  std::shared_ptr<Buffer> buffer;
  for (auto& b : pool_) {
    if (b.use_count() == 1) {
      buffer = b;
      break;
    }
  }
  if (!buffer) {
    buffer = std::make_shared<Buffer>();
    if (pool_.size() < kPoolLimit) pool_.push_back(buffer);
  }
  const size_t luma = static_cast<size_t>(target_.width * target_.height);
  const size_t chroma = static_cast<size_t>((target_.width / 2) * (target_.height / 2));
  if (buffer->bytes.size() != luma + 2 * chroma) {
    buffer->bytes.assign(luma + 2 * chroma, 0);
    buffer->black = false;
  }
  if (!buffer->black || !(buffer->filledFor == rect)) {
    // Video-range black; the fitted rectangle is written over on every picture.
    std::memset(buffer->bytes.data(), 16, luma);
    std::memset(buffer->bytes.data() + luma, 128, 2 * chroma);
    buffer->black = true;
    buffer->filledFor = rect;
  }
  return buffer;
}

VideoPicture PictureScaler::convert(const uint8_t* pixels, int width, int height, int stride,
                                    PackedPixelFormat format) {
  if (!pixels || width <= 0 || height <= 0 || stride < width * 4 || target_.width < 2 ||
      target_.height < 2 || target_.width % 2 != 0 || target_.height % 2 != 0) {
    return {};
  }
  const FittedRect rect = fitInside({width, height}, target_);
  context_ = sws_getCachedContext(context_, width, height, avFormat(format),
                                  static_cast<int>(rect.width), static_cast<int>(rect.height),
                                  AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!context_) return {};
  // Full-range RGB in, BT.709 video range out.
  const int* rgb = sws_getCoefficients(SWS_CS_DEFAULT);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  if (sws_setColorspaceDetails(context_, rgb, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0) return {};

  std::shared_ptr<Buffer> buffer = freeBuffer(rect);
  const size_t luma = static_cast<size_t>(target_.width * target_.height);
  const size_t chroma = static_cast<size_t>((target_.width / 2) * (target_.height / 2));
  uint8_t* y = buffer->bytes.data();
  uint8_t* cb = y + luma;
  uint8_t* cr = cb + chroma;
  const int strides[3] = {static_cast<int>(target_.width), static_cast<int>(target_.width / 2),
                          static_cast<int>(target_.width / 2)};
  uint8_t* dst[3] = {y + rect.y * strides[0] + rect.x, cb + (rect.y / 2) * strides[1] + rect.x / 2,
                     cr + (rect.y / 2) * strides[2] + rect.x / 2};
  const uint8_t* src[1] = {pixels};
  const int srcStride[1] = {stride};
  if (sws_scale(context_, src, srcStride, 0, height, dst, strides) <= 0) return {};

  VideoPicture picture;
  picture.size = target_;
  picture.planes = {y, cb, cr};
  picture.strides = {strides[0], strides[1], strides[2]};
  picture.storage = buffer;
  return picture;
}

}  // namespace qh
