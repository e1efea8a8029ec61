#include "platform/x11/picture_scaler.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qh::x11 {

namespace {

constexpr size_t kAlign = 64;  // swscale's SIMD paths want aligned rows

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
// sum to zero (grey stays at 128).
constexpr uint32_t kYr = 47, kYg = 157, kYb = 16;
constexpr int kUr = -26, kUg = -86, kUb = 112;
constexpr int kVr = 112, kVg = -102, kVb = -10;

// One pixel as a 32-bit load, its channels taken by shifts: lanes of 32 bits vectorise into far
// fewer instructions than the bytes taken one by one.
uint32_t pixelAt(const uint8_t* bgrx) {
  uint32_t p;
  std::memcpy(&p, bgrx, 4);
  return p;
}

// The shift that brings the pixel's byte `index` (in memory order) to the bottom of the load.
constexpr uint32_t byteShift(uint32_t index) {
  return std::endian::native == std::endian::little ? 8 * index : 8 * (3 - index);
}
constexpr uint32_t kBlue = byteShift(0), kGreen = byteShift(1), kRed = byteShift(2);

// On x86 the rows' loops are built twice, for AVX2 and for the baseline, and the loader picks
// one for the machine at start-up. Sanitizer builds keep to the baseline: their instrumentation
// cannot run in the clones' resolver, which the loader calls before the sanitizer's runtime is
// set up.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define QH_ROW_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define QH_ROW_LOOP
#endif

QH_ROW_LOOP void lumaRow(const uint8_t* __restrict in, uint8_t* __restrict y, ptrdiff_t width) {
  for (ptrdiff_t x = 0; x < width; ++x) {
    const uint32_t p = pixelAt(in + 4 * x);
    const uint32_t b = (p >> kBlue) & 0xFF, g = (p >> kGreen) & 0xFF, r = (p >> kRed) & 0xFF;
    // At most 220 x 255 + 128: the sum stays within 16 bits, which the vectoriser uses.
    const auto sum = static_cast<uint16_t>(kYr * r + kYg * g + kYb * b + 128);
    y[x] = static_cast<uint8_t>((sum >> 8) + 16);
  }
}

QH_ROW_LOOP void chromaRow(const uint8_t* __restrict a, const uint8_t* __restrict b2,
                           uint8_t* __restrict u, uint8_t* __restrict v, ptrdiff_t halfWidth) {
  for (ptrdiff_t x = 0; x < halfWidth; ++x) {
    const uint32_t p0 = pixelAt(a + 8 * x), p1 = pixelAt(a + 8 * x + 4);
    const uint32_t q0 = pixelAt(b2 + 8 * x), q1 = pixelAt(b2 + 8 * x + 4);
    auto sum = [&](uint32_t shift) {
      return static_cast<int>(((p0 >> shift) & 0xFF) + ((p1 >> shift) & 0xFF) +
                              ((q0 >> shift) & 0xFF) + ((q1 >> shift) & 0xFF));
    };
    const int bs = sum(kBlue), gs = sum(kGreen), rs = sum(kRed);
    // Sums of four: the shift divides by 4 x 256; the offset keeps the value positive.
    u[x] = static_cast<uint8_t>((kUr * rs + kUg * gs + kUb * bs + (128 << 10) + 512) >> 10);
    v[x] = static_cast<uint8_t>((kVr * rs + kVg * gs + kVb * bs + (128 << 10) + 512) >> 10);
  }
}

// BGRX pixels of the picture's own size into planar 4:2:0: luma per pixel, chroma from the mean
// of each 2x2 block, one pair of rows at a time so that the source (just written by the X
// server) is read once. libswscale's general path costs several times more for the same
// conversion, and the unscaled case is the common one (the encoded size is the source's
// whenever the source fits the bound).
void convertUnscaled(const uint8_t* bgrx, int32_t width, int32_t height, int32_t stride,
                     uint8_t* const dst[3], const int dstStride[3]) {
  for (int32_t row = 0; row < height; row += 2) {
    const uint8_t* first = bgrx + static_cast<ptrdiff_t>(row) * stride;
    lumaRow(first, dst[0] + static_cast<ptrdiff_t>(row) * dstStride[0], width);
    if (row + 1 == height) break;
    lumaRow(first + stride, dst[0] + static_cast<ptrdiff_t>(row + 1) * dstStride[0], width);
    chromaRow(first, first + stride, dst[1] + static_cast<ptrdiff_t>(row / 2) * dstStride[1],
              dst[2] + static_cast<ptrdiff_t>(row / 2) * dstStride[2], width / 2);
  }
}

}  // namespace

FitRect fitInside(int64_t sourceWidth, int64_t sourceHeight, PixelSize target) {
  if (sourceWidth < 1 || sourceHeight < 1 || target.width < 2 || target.height < 2) return {};
  const auto w = static_cast<double>(sourceWidth), h = static_cast<double>(sourceHeight);
  const double scale =
      std::min(static_cast<double>(target.width) / w, static_cast<double>(target.height) / h);
  // Rounded to the nearest pixel first, so that a source of the target's own aspect ratio fills
  // it exactly instead of losing a row to floating-point error.
  auto even = [](double v, int64_t bound) {
    int64_t n = static_cast<int64_t>(std::lround(v));
    n = std::clamp<int64_t>(n, 2, bound) & ~int64_t{1};
    return static_cast<int32_t>(n);
  };
  FitRect rect;
  rect.width = even(w * scale, target.width);
  rect.height = even(h * scale, target.height);
  rect.x = static_cast<int32_t>(((target.width - rect.width) / 2) & ~int64_t{1});
  rect.y = static_cast<int32_t>(((target.height - rect.height) / 2) & ~int64_t{1});
  return rect;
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

PicturePool::Buffer* PicturePool::acquire() {
  std::lock_guard lock(shared_->lock);
  if (!shared_->free.empty()) {
    Buffer* buffer = shared_->free.back();
    shared_->free.pop_back();
    return buffer;
  }
  if (shared_->all.size() == shared_->all.capacity()) return nullptr;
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
  shared_->all.push_back(std::move(buffer));
  return shared_->all.back().get();
}

VideoPicture PicturePool::picture(Buffer* buffer) {
  VideoPicture picture;
  picture.size = size_;
  for (size_t i = 0; i < 3; ++i) {
    picture.planes[i] = buffer->planes[i];
    picture.strides[i] = buffer->strides[i];
  }
  picture.storage = std::shared_ptr<const void>(buffer, [shared = shared_](Buffer* b) {
    std::lock_guard lock(shared->lock);
    shared->free.push_back(b);
  });
  return picture;
}

PictureScaler::PictureScaler(PixelSize target, size_t poolCapacity) : pool_(target, poolCapacity) {}

PictureScaler::~PictureScaler() { sws_freeContext(context_); }

VideoPicture PictureScaler::convert(const uint8_t* bgrx, int32_t width, int32_t height,
                                    int32_t stride) {
  const PixelSize target = pool_.size();
  const FitRect rect = fitInside(width, height, target);
  if (rect.width == 0) return {};
  const bool unscaled = rect.width == width && rect.height == height;
  if (!unscaled && (!context_ || width != contextWidth_ || height != contextHeight_ ||
                    !(rect == contextRect_))) {
    // Bilinear is plenty for screen content shrunk by less than 2x; a source of the encoded size
    // takes swscale's unscaled converter whatever the flag.
    SwsContext* next =
        sws_getCachedContext(context_, width, height, AV_PIX_FMT_BGR0, rect.width, rect.height,
                             AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!next) throw std::runtime_error("cannot set up the picture conversion");
    context_ = next;
    // RGB is full range; the pictures are BT.709 video range.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    contextWidth_ = width;
    contextHeight_ = height;
    contextRect_ = rect;
  }
  PicturePool::Buffer* buffer = pool_.acquire();
  if (!buffer) return {};
  if (!(buffer->painted == rect)) {
    // The bars moved (the source changed its shape): start again from a black picture.
    fillBlack(*buffer, target);
    buffer->painted = rect;
  }
  uint8_t* dst[4] = {
      buffer->planes[0] + static_cast<ptrdiff_t>(rect.y) * buffer->strides[0] + rect.x,
      buffer->planes[1] + static_cast<ptrdiff_t>(rect.y / 2) * buffer->strides[1] + rect.x / 2,
      buffer->planes[2] + static_cast<ptrdiff_t>(rect.y / 2) * buffer->strides[2] + rect.x / 2,
      nullptr};
  int dstStride[4] = {buffer->strides[0], buffer->strides[1], buffer->strides[2], 0};
  if (unscaled) {
    convertUnscaled(bgrx, width, height, stride, dst, dstStride);
  } else {
    const uint8_t* src[4] = {bgrx, nullptr, nullptr, nullptr};
    int srcStride[4] = {stride, 0, 0, 0};
    sws_scale(context_, src, srcStride, 0, height, dst, dstStride);
  }
  return pool_.picture(buffer);
}

}  // namespace qh::x11
