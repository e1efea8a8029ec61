#include "platform/x11/picture_scaler.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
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
constexpr int kYr = 47, kYg = 157, kYb = 16;
constexpr int kUr = -26, kUg = -86, kUb = 112;
constexpr int kVr = 112, kVg = -102, kVb = -10;

// BGRX pixels of the picture's own size into planar 4:2:0: luma per pixel, chroma from the mean
// of each 2x2 block. The plain loops vectorise; libswscale's general path costs several times
// more for the same conversion, and the unscaled case is the common one (the encoded size is
// the source's whenever the source fits the bound).
void convertUnscaled(const uint8_t* bgrx, int32_t width, int32_t height, int32_t stride,
                     uint8_t* const dst[3], const int dstStride[3]) {
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* __restrict in = bgrx + static_cast<ptrdiff_t>(row) * stride;
    uint8_t* __restrict y = dst[0] + static_cast<ptrdiff_t>(row) * dstStride[0];
    for (ptrdiff_t x = 0; x < width; ++x) {
      const int b = in[4 * x], g = in[4 * x + 1], r = in[4 * x + 2];
      y[x] = static_cast<uint8_t>(((kYr * r + kYg * g + kYb * b + 128) >> 8) + 16);
    }
  }
  for (int32_t row = 0; row + 1 < height; row += 2) {
    const uint8_t* __restrict a = bgrx + static_cast<ptrdiff_t>(row) * stride;
    const uint8_t* __restrict b2 = a + stride;
    uint8_t* __restrict u = dst[1] + static_cast<ptrdiff_t>(row / 2) * dstStride[1];
    uint8_t* __restrict v = dst[2] + static_cast<ptrdiff_t>(row / 2) * dstStride[2];
    for (ptrdiff_t x = 0; x < width / 2; ++x) {
      const int bs = a[8 * x] + a[8 * x + 4] + b2[8 * x] + b2[8 * x + 4];
      const int gs = a[8 * x + 1] + a[8 * x + 5] + b2[8 * x + 1] + b2[8 * x + 5];
      const int rs = a[8 * x + 2] + a[8 * x + 6] + b2[8 * x + 2] + b2[8 * x + 6];
      // Sums of four: the shift divides by 4 x 256; the offset keeps the value positive.
      u[x] = static_cast<uint8_t>((kUr * rs + kUg * gs + kUb * bs + (128 << 10) + 512) >> 10);
      v[x] = static_cast<uint8_t>((kVr * rs + kVg * gs + kVb * bs + (128 << 10) + 512) >> 10);
    }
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
