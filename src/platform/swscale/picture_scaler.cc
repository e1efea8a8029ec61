#include "platform/swscale/picture_scaler.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <bit>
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

// Byte offsets of red, green and blue inside a pixel.
struct Channels {
  int r, g, b;
};

Channels channels(PackedPixelFormat format) {
  switch (format) {
    case PackedPixelFormat::bgrx:
    case PackedPixelFormat::bgra:
      return {2, 1, 0};
    case PackedPixelFormat::rgbx:
    case PackedPixelFormat::rgba:
      return {0, 1, 2};
    case PackedPixelFormat::xrgb:
      return {1, 2, 3};
    case PackedPixelFormat::xbgr:
      return {3, 2, 1};
  }
  return {2, 1, 0};
}

// Conversion without scaling, the common case of a screen recorded at its own size: BT.709
// video range in 8-bit fixed point (coefficients scaled by 256), chroma from the mean of each
// 2x2 block. Within one step of libswscale's results. Pixels are taken as 32-bit loads and the
// channels by shifts, which the compiler vectorises (this file is built with -O3) in far fewer
// instructions than bytes taken one by one; on x86 the row loops are also built for AVX2, and
// the loader picks the build for the machine at start-up.
struct Shifts {
  uint32_t r, g, b;
};

uint32_t pixelAt(const uint8_t* src) {
  uint32_t p;
  std::memcpy(&p, src, 4);
  return p;
}

// The shift that brings the pixel's byte `index` (in memory order) to the bottom of the load.
constexpr uint32_t byteShift(int index) {
  return static_cast<uint32_t>(std::endian::native == std::endian::little ? 8 * index
                                                                          : 8 * (3 - index));
}

// Sanitizer builds keep to the baseline: their instrumentation cannot run in the clones'
// resolver, which the loader calls before the sanitizer's runtime is set up.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define QH_ROW_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define QH_ROW_LOOP
#endif

QH_ROW_LOOP void lumaRow(const uint8_t* __restrict src, uint8_t* __restrict y, ptrdiff_t width,
                         Shifts s) {
  for (ptrdiff_t x = 0; x < width; ++x) {
    const uint32_t p = pixelAt(src + 4 * x);
    const uint32_t r = (p >> s.r) & 0xFF, g = (p >> s.g) & 0xFF, b = (p >> s.b) & 0xFF;
    // At most 220 x 255 + 128: the sum stays within 16 bits, which the vectoriser uses.
    const auto sum = static_cast<uint16_t>(47 * r + 157 * g + 16 * b + 128);
    y[x] = static_cast<uint8_t>((sum >> 8) + 16);
  }
}

QH_ROW_LOOP void chromaRow(const uint8_t* __restrict s0, const uint8_t* __restrict s1,
                           uint8_t* __restrict u, uint8_t* __restrict v, ptrdiff_t halfWidth,
                           Shifts s) {
  for (ptrdiff_t x = 0; x < halfWidth; ++x) {
    const uint32_t p0 = pixelAt(s0 + 8 * x), p1 = pixelAt(s0 + 8 * x + 4);
    const uint32_t q0 = pixelAt(s1 + 8 * x), q1 = pixelAt(s1 + 8 * x + 4);
    auto sum = [&](uint32_t shift) {
      return static_cast<int>(((p0 >> shift) & 0xFF) + ((p1 >> shift) & 0xFF) +
                              ((q0 >> shift) & 0xFF) + ((q1 >> shift) & 0xFF));
    };
    const int rs = sum(s.r), gs = sum(s.g), bs = sum(s.b);
    // Sums of four pixels: scaled by 1024; the offset keeps the sums positive for the shift.
    u[x] = static_cast<uint8_t>((-26 * rs - 86 * gs + 112 * bs + (128 << 10) + 512) >> 10);
    v[x] = static_cast<uint8_t>((112 * rs - 102 * gs - 10 * bs + (128 << 10) + 512) >> 10);
  }
}

void convertUnscaled(PackedPixelFormat format, const uint8_t* src, int stride, int width,
                     int height, uint8_t* y, int yStride, uint8_t* cb, uint8_t* cr, int cStride) {
  const Channels c = channels(format);
  const Shifts s{byteShift(c.r), byteShift(c.g), byteShift(c.b)};
  for (int row = 0; row < height; row += 2) {
    const uint8_t* s0 = src + static_cast<ptrdiff_t>(row) * stride;
    const uint8_t* s1 = s0 + stride;
    uint8_t* y0 = y + static_cast<ptrdiff_t>(row) * yStride;
    lumaRow(s0, y0, width, s);
    lumaRow(s1, y0 + yStride, width, s);
    chromaRow(s0, s1, cb + static_cast<ptrdiff_t>(row / 2) * cStride,
              cr + static_cast<ptrdiff_t>(row / 2) * cStride, width / 2, s);
  }
}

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
  VideoPicture picture;
  picture.size = target_;
  picture.planes = {y, cb, cr};
  picture.strides = {strides[0], strides[1], strides[2]};
  picture.storage = buffer;

  if (rect.width == width && rect.height == height) {
    convertUnscaled(format, pixels, stride, width, height, dst[0], strides[0], dst[1], dst[2],
                    strides[1]);
    return picture;
  }
  context_ = sws_getCachedContext(context_, width, height, avFormat(format),
                                  static_cast<int>(rect.width), static_cast<int>(rect.height),
                                  AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!context_) return {};
  // Full-range RGB in, BT.709 video range out.
  const int* rgb = sws_getCoefficients(SWS_CS_DEFAULT);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  if (sws_setColorspaceDetails(context_, rgb, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0) return {};
  const uint8_t* src[1] = {pixels};
  const int srcStride[1] = {stride};
  if (sws_scale(context_, src, srcStride, 0, height, dst, strides) <= 0) return {};
  return picture;
}

}  // namespace qh
