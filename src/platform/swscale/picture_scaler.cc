#include "platform/swscale/picture_scaler.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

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
  // For a value outside the enum. It agrees with the fallback in channels(), so both conversion
  // paths read such pixels as bgrx.
  return AV_PIX_FMT_BGR0;
}

// Clears the lowest bit, so 721 becomes 720. Chroma has half the resolution, so sizes and offsets
// must be even to fall on whole chroma samples.
int64_t even(int64_t v) { return v & ~int64_t{1}; }

// Rows are 64-byte aligned: swscale's SIMD paths want aligned rows, and its vertical scaler
// writes a few bytes past a row's end, which must land in the row's padding, never in the next
// row or past the last plane.
constexpr size_t kAlign = 64;

int32_t alignUp(int64_t value) {
  return static_cast<int32_t>((value + kAlign - 1) / kAlign * kAlign);
}

// Black in BT.709 video range.
constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kBlackChroma = 128;

void fillBlack(PicturePool::Buffer& buffer, PixelSize size) {
  std::memset(buffer.planes[0], kBlackLuma, static_cast<size_t>(buffer.strides[0]) * size.height);
  const size_t chroma = static_cast<size_t>(buffer.strides[1]) * (size.height / 2);
  std::memset(buffer.planes[1], kBlackChroma, chroma);
  std::memset(buffer.planes[2], kBlackChroma, chroma);
}

// BT.709 video range in 8-bit fixed point (x256): Y = 16 + 219/255 (Kr R + Kg G + Kb B), and
// Cb, Cr = 128 + 224/255 (B - Y') / 1.8556, (R - Y') / 1.5748, rounded so that the chroma rows
// sum to zero (grey stays at 128). Within one step of libswscale's results.
constexpr uint32_t kYr = 47, kYg = 157, kYb = 16;
constexpr int kUr = -26, kUg = -86, kUb = 112;
constexpr int kVr = 112, kVg = -102, kVb = -10;

// The shift that brings the pixel's byte `index` (in memory order) to the bottom of its 32-bit
// load.
constexpr uint32_t byteShift(uint32_t index) {
  return std::endian::native == std::endian::little ? 8 * index : 8 * (3 - index);
}

// Where red, green and blue sit in a pixel's load, as template arguments: shifts known to the
// compiler make the vectorised loops shorter.
template <uint32_t R, uint32_t G, uint32_t B>
struct Shifts {
  static constexpr uint32_t r = byteShift(R), g = byteShift(G), b = byteShift(B);
};

// One pixel as a 32-bit load, its channels taken by shifts: lanes of 32 bits vectorise (this file
// is built with -O3) into far fewer instructions than the bytes taken one by one.
uint32_t pixelAt(const uint8_t* src) {
  uint32_t p;
  std::memcpy(&p, src, 4);
  return p;
}

// On x86 the rows' loops are built twice, for AVX2 and for the baseline, and the loader picks
// one for the machine at start-up. Sanitizer builds keep to the baseline: their instrumentation
// cannot run in the clones' resolver, which the loader calls before the sanitizer's runtime is
// set up.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define QH_ROW_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define QH_ROW_LOOP
#endif

// The loops of one row for the byte order `S`, inlined into the row loops below.
template <typename S>
[[gnu::always_inline]] inline void lumaRow(const uint8_t* __restrict src, uint8_t* __restrict y,
                                           ptrdiff_t width) {
  for (ptrdiff_t x = 0; x < width; ++x) {
    const uint32_t p = pixelAt(src + 4 * x);
    const uint32_t r = (p >> S::r) & 0xFF, g = (p >> S::g) & 0xFF, b = (p >> S::b) & 0xFF;
    // At most 220 x 255 + 128: the sum stays within 16 bits, which the vectoriser uses.
    const auto sum = static_cast<uint16_t>(kYr * r + kYg * g + kYb * b + 128);
    y[x] = static_cast<uint8_t>((sum >> 8) + 16);
  }
}

template <typename S>
[[gnu::always_inline]] inline void chromaRow(const uint8_t* __restrict s0,
                                             const uint8_t* __restrict s1, uint8_t* __restrict u,
                                             uint8_t* __restrict v, ptrdiff_t halfWidth) {
  for (ptrdiff_t x = 0; x < halfWidth; ++x) {
    const uint32_t p0 = pixelAt(s0 + 8 * x), p1 = pixelAt(s0 + 8 * x + 4);
    const uint32_t q0 = pixelAt(s1 + 8 * x), q1 = pixelAt(s1 + 8 * x + 4);
    auto sum = [&](uint32_t shift) {
      return static_cast<int>(((p0 >> shift) & 0xFF) + ((p1 >> shift) & 0xFF) +
                              ((q0 >> shift) & 0xFF) + ((q1 >> shift) & 0xFF));
    };
    const int rs = sum(S::r), gs = sum(S::g), bs = sum(S::b);
    // Sums of four: the shift divides by 4 x 256; the offset keeps the value positive.
    u[x] = static_cast<uint8_t>((kUr * rs + kUg * gs + kUb * bs + (128 << 10) + 512) >> 10);
    v[x] = static_cast<uint8_t>((kVr * rs + kVg * gs + kVb * bs + (128 << 10) + 512) >> 10);
  }
}

// The row loops of one byte order. They are plain functions made per byte order by a macro:
// neither compiler clones a template.
struct RowLoops {
  void (*luma)(const uint8_t* __restrict, uint8_t* __restrict, ptrdiff_t);
  void (*chroma)(const uint8_t* __restrict, const uint8_t* __restrict, uint8_t* __restrict,
                 uint8_t* __restrict, ptrdiff_t);
};

#define QH_ROW_LOOPS(Name, R, G, B)                                                         \
  QH_ROW_LOOP void luma##Name(const uint8_t* __restrict src, uint8_t* __restrict y,         \
                              ptrdiff_t width) {                                            \
    lumaRow<Shifts<(R), (G), (B)>>(src, y, width);                                          \
  }                                                                                         \
  QH_ROW_LOOP void chroma##Name(const uint8_t* __restrict s0, const uint8_t* __restrict s1, \
                                uint8_t* __restrict u, uint8_t* __restrict v,               \
                                ptrdiff_t halfWidth) {                                      \
    chromaRow<Shifts<(R), (G), (B)>>(s0, s1, u, v, halfWidth);                              \
  }
QH_ROW_LOOPS(Bgrx, 2, 1, 0)
QH_ROW_LOOPS(Rgbx, 0, 1, 2)
QH_ROW_LOOPS(Xrgb, 1, 2, 3)
QH_ROW_LOOPS(Xbgr, 3, 2, 1)
#undef QH_ROW_LOOPS

RowLoops rowLoops(PackedPixelFormat format) {
  switch (format) {
    case PackedPixelFormat::bgrx:
    case PackedPixelFormat::bgra:
      return {lumaBgrx, chromaBgrx};
    case PackedPixelFormat::rgbx:
    case PackedPixelFormat::rgba:
      return {lumaRgbx, chromaRgbx};
    case PackedPixelFormat::xrgb:
      return {lumaXrgb, chromaXrgb};
    case PackedPixelFormat::xbgr:
      return {lumaXbgr, chromaXbgr};
  }
  return {lumaBgrx, chromaBgrx};
}

// Pixels of the picture's own (even) size into planar 4:2:0: luma per pixel, chroma from the
// mean of each 2x2 block, one pair of rows at a time so that the source (just written by the X
// server or the compositor) is read once. libswscale's general path costs several times more for
// the same conversion, and the unscaled case is the common one (the encoded size is the source's
// whenever the source fits the bound).
void convertUnscaled(PackedPixelFormat format, const uint8_t* src, int stride, int width,
                     int height, uint8_t* const dst[3], const int dstStride[3]) {
  const RowLoops loops = rowLoops(format);
  for (int row = 0; row < height; row += 2) {
    const uint8_t* s0 = src + static_cast<ptrdiff_t>(row) * stride;
    const uint8_t* s1 = s0 + stride;
    uint8_t* y0 = dst[0] + static_cast<ptrdiff_t>(row) * dstStride[0];
    loops.luma(s0, y0, width);
    loops.luma(s1, y0 + dstStride[0], width);
    loops.chroma(s0, s1, dst[1] + static_cast<ptrdiff_t>(row / 2) * dstStride[1],
                 dst[2] + static_cast<ptrdiff_t>(row / 2) * dstStride[2], width / 2);
  }
}

// swscale writes whole SIMD blocks, up to a few bytes past the fitted rectangle's right edge:
// this puts the bar beside it back to black.
void repaintRightBar(PicturePool::Buffer& buffer, PixelSize size, const FittedRect& rect) {
  constexpr int64_t kOverrun = 32;
  for (size_t plane = 0; plane < 3; ++plane) {
    const int64_t shift = plane == 0 ? 0 : 1;
    const int64_t end = (rect.x + rect.width) >> shift;
    const int64_t count = std::min(kOverrun, (size.width >> shift) - end);
    if (count <= 0) continue;
    const uint8_t black = plane == 0 ? kBlackLuma : kBlackChroma;
    uint8_t* row = buffer.planes[plane] + (rect.y >> shift) * buffer.strides[plane] + end;
    for (int64_t y = 0; y < rect.height >> shift; ++y, row += buffer.strides[plane]) {
      std::memset(row, black, static_cast<size_t>(count));
    }
  }
}

}  // namespace

FittedRect fitInside(PixelSize source, PixelSize target) {
  if (source.width <= 0 || source.height <= 0 || target.width <= 0 || target.height <= 0) return {};
  // Compare source.w / source.h with target.w / target.h without rounding; the other side is
  // rounded to the nearest pixel, halves up.
  int64_t width = target.width;
  int64_t height = target.height;
  // A source wider than the target's shape keeps the full width, any other the full height.
  // 1920x1200 into 1280x720 compares 1382400 with 1536000, so the height stays 720 and the width
  // is 1383000 / 1200 = 1152.
  if (source.width * target.height > target.width * source.height) {
    height = (target.width * source.height + source.width / 2) / source.width;
  } else {
    width = (target.height * source.width + source.height / 2) / source.height;
  }
  // The minimum of 2 keeps a very thin source from vanishing: one chroma sample needs two pixels
  // each way.
  width = std::max<int64_t>(2, even(std::min(width, target.width)));
  height = std::max<int64_t>(2, even(std::min(height, target.height)));
  // Halving the margin can give an odd number, so the offset is rounded down to even and the bars
  // may differ slightly. In the 1152-wide example x is (1280 - 1152) / 2 = 64.
  return {even((target.width - width) / 2), even((target.height - height) / 2), width, height};
}

struct PicturePool::Shared {
  std::mutex lock;
  std::vector<std::unique_ptr<Buffer>> all;  // guarded by lock
  std::vector<Buffer*> free;                 // guarded by lock
};

PicturePool::PicturePool(PixelSize size, size_t capacity)
    : size_(size), shared_(std::make_shared<Shared>()) {
  shared_->all.reserve(capacity);
  shared_->free.reserve(capacity);
}

// Buffers still in pictures keep `shared_` alive through their deleters.
PicturePool::~PicturePool() = default;

std::unique_ptr<PicturePool::Buffer> PicturePool::extra() const {
  auto buffer = std::make_unique<Buffer>();
  const int32_t lumaStride = alignUp(size_.width);
  const int32_t chromaStride = alignUp(size_.width / 2);
  const size_t lumaBytes = static_cast<size_t>(lumaStride) * size_.height;
  const size_t chromaBytes = static_cast<size_t>(chromaStride) * (size_.height / 2);
  const size_t total = (lumaBytes + 2 * chromaBytes + kAlign - 1) / kAlign * kAlign;
  auto* bytes = static_cast<uint8_t*>(std::aligned_alloc(kAlign, total));
  if (!bytes) throw std::bad_alloc();
  buffer->bytes = {bytes, &std::free};
  buffer->planes = {bytes, bytes + lumaBytes, bytes + lumaBytes + chromaBytes};
  buffer->strides = {lumaStride, chromaStride, chromaStride};
  fillBlack(*buffer, size_);
  return buffer;
}

PicturePool::Buffer* PicturePool::acquire() {
  std::lock_guard lock(shared_->lock);
  if (!shared_->free.empty()) {
    Buffer* buffer = shared_->free.back();
    shared_->free.pop_back();
    return buffer;
  }
  if (shared_->all.size() == shared_->all.capacity()) return nullptr;
  shared_->all.push_back(extra());
  return shared_->all.back().get();
}

namespace {

VideoPicture pictureOver(const PicturePool::Buffer& buffer, PixelSize size) {
  VideoPicture picture;
  picture.size = size;
  for (size_t i = 0; i < 3; ++i) {
    picture.planes[i] = buffer.planes[i];
    picture.strides[i] = buffer.strides[i];
  }
  return picture;
}

}  // namespace

VideoPicture PicturePool::picture(Buffer* buffer) {
  VideoPicture picture = pictureOver(*buffer, size_);
  picture.storage = std::shared_ptr<const void>(buffer, [shared = shared_](Buffer* b) {
    std::lock_guard lock(shared->lock);
    shared->free.push_back(b);
  });
  return picture;
}

VideoPicture PicturePool::picture(std::unique_ptr<Buffer> buffer) const {
  VideoPicture picture = pictureOver(*buffer, size_);
  picture.storage = std::shared_ptr<const Buffer>(std::move(buffer));
  return picture;
}

PictureScaler::PictureScaler(PixelSize target, WhenPoolFull whenFull)
    : pool_(target, kPoolCapacity), whenFull_(whenFull) {}

// The context is still null if no picture needed scaling, which sws_freeContext accepts. Buffers
// held by pictures survive the pool through their shared ownership.
PictureScaler::~PictureScaler() { sws_freeContext(context_); }

VideoPicture PictureScaler::convert(const uint8_t* pixels, int width, int height, int stride,
                                    PackedPixelFormat format) {
  const PixelSize target = pool_.size();
  if (!pixels || width <= 0 || height <= 0 || stride < width * 4 || target.width < 2 ||
      target.height < 2 || target.width % 2 != 0 || target.height % 2 != 0) {
    return {};
  }
  const FittedRect rect = fitInside({width, height}, target);
  const bool unscaled = rect.width == width && rect.height == height;
  if (!unscaled && (!context_ || width != contextWidth_ || height != contextHeight_ ||
                    format != contextFormat_ || !(rect == contextRect_))) {
    // Bilinear is plenty for screen content shrunk by less than 2x.
    SwsContext* next = sws_getCachedContext(
        context_, width, height, avFormat(format), static_cast<int>(rect.width),
        static_cast<int>(rect.height), AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!next) return {};
    context_ = next;
    // Full-range RGB in, BT.709 video range out.
    const int* rgb = sws_getCoefficients(SWS_CS_DEFAULT);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    if (sws_setColorspaceDetails(context_, rgb, 1, bt709, 0, 0, 1 << 16, 1 << 16) < 0) {
      sws_freeContext(context_);
      context_ = nullptr;
      return {};
    }
    contextWidth_ = width;
    contextHeight_ = height;
    contextFormat_ = format;
    contextRect_ = rect;
  }

  PicturePool::Buffer* buffer = pool_.acquire();
  VideoPicture picture;
  if (buffer) {
    picture = pool_.picture(buffer);
  } else if (whenFull_ == WhenPoolFull::allocate) {
    auto extra = pool_.extra();
    buffer = extra.get();
    picture = pool_.picture(std::move(extra));
  } else {
    return {};
  }
  if (!(buffer->painted == rect)) {
    // The bars moved (the source changed its shape): start again from a black picture.
    fillBlack(*buffer, target);
    buffer->painted = rect;
  }
  uint8_t* dst[4] = {buffer->planes[0] + rect.y * buffer->strides[0] + rect.x,
                     buffer->planes[1] + (rect.y / 2) * buffer->strides[1] + rect.x / 2,
                     buffer->planes[2] + (rect.y / 2) * buffer->strides[2] + rect.x / 2, nullptr};
  int dstStride[4] = {buffer->strides[0], buffer->strides[1], buffer->strides[2], 0};
  if (unscaled) {
    convertUnscaled(format, pixels, stride, width, height, dst, dstStride);
    return picture;
  }
  const uint8_t* src[4] = {pixels, nullptr, nullptr, nullptr};
  int srcStride[4] = {stride, 0, 0, 0};
  if (sws_scale(context_, src, srcStride, 0, height, dst, dstStride) <= 0) {
    buffer->painted = {};  // what it holds now is unknown: black again on its next use
    return {};             // the buffer goes back to the pool with the picture
  }
  repaintRightBar(*buffer, target, rect);
  return picture;
}

}  // namespace qh
