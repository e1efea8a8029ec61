#include "platform/swscale/picture_scaler.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qh {
namespace {

TEST(PictureScalerTest, FitKeepsTheAspectRatioOnEvenPixels) {
  struct Case {
    PixelSize source, target;
    FittedRect expected;
  };
  // The sizes match rounding to the nearest pixel and then down to even: 1663x1081 scaled by
  // 1080/1081 is 1661.5 wide, so 1661, then 1660. Offsets are even too: (1662 - 1660) / 2 = 1
  // becomes 0. In the 1x1000 case the width would be 0.72 and is held at 2, and (1280 - 2) / 2 =
  // 639 becomes 638. An empty source gives an empty rectangle.
  const Case cases[] = {
      {{1920, 1080}, {1920, 1080}, {0, 0, 1920, 1080}},
      {{3840, 2160}, {1920, 1080}, {0, 0, 1920, 1080}},
      {{1280, 720}, {640, 480}, {0, 60, 640, 360}},       // bars above and below
      {{1080, 1920}, {1920, 1080}, {656, 0, 608, 1080}},  // bars left and right
      {{1663, 1081}, {1662, 1080}, {0, 0, 1660, 1080}},
      {{1, 1000}, {1280, 720}, {638, 0, 2, 720}},  // never narrower than one chroma sample
      {{0, 720}, {1280, 720}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitInside(c.source, c.target), c.expected)
        << c.source.description() << " into " << c.target.description();
  }
}

TEST(PictureFit, KeepsTheAspectRatioOnEvenPixels) {
  struct Case {
    int64_t w, h;
    PixelSize target;
    FittedRect want;
  };
  const Case cases[] = {
      {1920, 1080, {1920, 1080}, {0, 0, 1920, 1080}},
      {400, 200, {320, 240}, {0, 40, 320, 160}},
      {1000, 1000, {1662, 1080}, {290, 0, 1080, 1080}},
      {1513, 983, {1512, 982}, {0, 0, 1510, 982}},
      {5000, 10, {1920, 1080}, {0, 538, 1920, 4}},
      {0, 10, {320, 240}, {}},
      // 337.5 pixels wide: the half rounds up, whatever floating point makes of 335 x 1080 / 1072.
      {335, 1072, {1920, 1080}, {790, 0, 338, 1080}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitInside({c.w, c.h}, c.target), c.want) << c.w << "x" << c.h;
  }
}

// A packed picture of one colour in the given byte order.
std::vector<uint8_t> solid(int width, int height, int stride, std::array<uint8_t, 4> pixel) {
  // Bytes past the visible width keep 0xee, so reading into the padding would shift the colours.
  std::vector<uint8_t> bytes(static_cast<size_t>(stride) * height, 0xee);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(y) * stride + x * 4 + i] = pixel[i];
  return bytes;
}

TEST(PictureScalerTest, ColoursComeOutAsBt709VideoRangeInEveryByteOrder) {
  struct Colour {
    uint8_t r, g, b;
    int y, cb, cr;
  };
  // BT.709, video range (Y 16-235, Cb and Cr 16-240).
  const Colour colours[] = {
      {0, 0, 0, 16, 128, 128},
      {255, 255, 255, 235, 128, 128},
      {255, 0, 0, 63, 102, 240},
      {0, 0, 255, 32, 240, 118},
  };
  struct Order {
    PackedPixelFormat format;
    std::array<int, 4> place;  // index of r, g, b, x in the pixel's bytes
  };
  const Order orders[] = {
      {PackedPixelFormat::bgrx, {2, 1, 0, 3}}, {PackedPixelFormat::bgra, {2, 1, 0, 3}},
      {PackedPixelFormat::rgbx, {0, 1, 2, 3}}, {PackedPixelFormat::rgba, {0, 1, 2, 3}},
      {PackedPixelFormat::xrgb, {1, 2, 3, 0}}, {PackedPixelFormat::xbgr, {3, 2, 1, 0}},
  };
  PictureScaler scaler({64, 32}, WhenPoolFull::allocate);
  // The same size (converted directly) and twice the size (through libswscale).
  for (const int scale : {1, 2})
    for (const auto& o : orders) {
      for (const auto& c : colours) {
        std::array<uint8_t, 4> pixel{};
        pixel[o.place[0]] = c.r;
        pixel[o.place[1]] = c.g;
        pixel[o.place[2]] = c.b;
        pixel[o.place[3]] = 0xff;
        // A padded stride: the rows' ends must not leak in.
        const int w = 64 * scale, h = 32 * scale, stride = w * 4 + 64;
        auto bytes = solid(w, h, stride, pixel);
        VideoPicture p = scaler.convert(bytes.data(), w, h, stride, o.format);
        ASSERT_FALSE(p.empty());
        const int format = static_cast<int>(o.format) + 10 * scale;
        EXPECT_NEAR(p.planes[0][16 * p.strides[0] + 40], c.y, 1) << format << " r" << int(c.r);
        EXPECT_NEAR(p.planes[1][8 * p.strides[1] + 20], c.cb, 1) << format << " r" << int(c.r);
        EXPECT_NEAR(p.planes[2][8 * p.strides[2] + 20], c.cr, 1) << format << " r" << int(c.r);
      }
    }
}

// A BGRX test card of `w` x `h` pixels, rows `stride` bytes apart, every byte outside the pixels
// set to `padding`; `pixel(x, y)` gives each pixel's four bytes.
template <typename Pixel>
std::vector<uint8_t> testCard(int w, int h, int stride, uint8_t padding, Pixel pixel) {
  std::vector<uint8_t> bytes(static_cast<size_t>(stride) * h, padding);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::array<int, 4> px = pixel(x, y);
      for (int i = 0; i < 4; ++i)
        bytes[static_cast<size_t>(y) * stride + x * 4 + i] = static_cast<uint8_t>(px[i]);
    }
  return bytes;
}

// Every pixel of a directly converted picture against the BT.709 formula, luma per pixel and
// chroma from the mean of each 2x2 block, within one step.
void expectBt709(const std::vector<uint8_t>& bytes, int w, int h, int stride, const VideoPicture& p,
                 const std::string& label) {
  ASSERT_FALSE(p.empty()) << label;
  auto rgb = [&](int x, int y, int c) {
    return bytes[static_cast<size_t>(y) * stride + x * 4 + c];
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double luma =
          16 +
          219.0 / 255 * (0.2126 * rgb(x, y, 2) + 0.7152 * rgb(x, y, 1) + 0.0722 * rgb(x, y, 0));
      ASSERT_NEAR(p.planes[0][y * p.strides[0] + x], luma, 1.0) << label << ": " << x << "," << y;
    }
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      double r = 0, g = 0, b = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          r += rgb(2 * x + dx, 2 * y + dy, 2) / 4.0;
          g += rgb(2 * x + dx, 2 * y + dy, 1) / 4.0;
          b += rgb(2 * x + dx, 2 * y + dy, 0) / 4.0;
        }
      const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
      ASSERT_NEAR(p.planes[1][y * p.strides[1] + x], 128 + 224.0 / 255 * (b - luma) / 1.8556, 1.0)
          << label << ": " << x << "," << y;
      ASSERT_NEAR(p.planes[2][y * p.strides[2] + x], 128 + 224.0 / 255 * (r - luma) / 1.5748, 1.0)
          << label << ": " << x << "," << y;
    }
}

TEST(PictureScalerTest, DirectConversionFollowsTheBt709FormulaOnEveryPixel) {
  const int w = 48, h = 24, stride = w * 4;
  // Blue, green, red, unused.
  auto bytes = testCard(w, h, stride, 0, [](int x, int y) {
    return std::array<int, 4>{x * 5 + y, 255 - y * 10, (x * 37) ^ (y * 11), 0};
  });
  PictureScaler scaler({w, h}, WhenPoolFull::allocate);
  expectBt709(bytes, w, h, stride,
              scaler.convert(bytes.data(), w, h, stride, PackedPixelFormat::bgrx), "48x24");
}

// The X11 grab's case: widths that leave the vectorised loops a tail, on a padded stride whose
// bytes must not leak in, with the unused byte of each pixel set (it must be ignored).
TEST(X11PictureScalerTest, DirectConversionFollowsTheBt709FormulaOnEveryPixel) {
  for (const int w : {2, 46, 64, 98}) {
    const int h = 14, stride = w * 4 + 36;
    auto bytes = testCard(w, h, stride, 0xa5, [](int x, int y) {
      return std::array<int, 4>{x * 5 + y * 29, 255 - y * 17 + x, (x * 37) ^ (y * 11), x * 91 + 7};
    });
    PictureScaler scaler({w, h}, WhenPoolFull::skip);
    expectBt709(bytes, w, h, stride,
                scaler.convert(bytes.data(), w, h, stride, PackedPixelFormat::bgrx),
                std::to_string(w));
  }
}

TEST(PictureScalerTest, PicturesOwnTheirPlanesAndBarsAreBlack) {
  PictureScaler scaler({64, 64}, WhenPoolFull::allocate);
  auto white = solid(64, 32, 256, {255, 255, 255, 255});
  VideoPicture first = scaler.convert(white.data(), 64, 32, 256, PackedPixelFormat::bgrx);
  ASSERT_EQ(first.size, (PixelSize{64, 64}));
  // Rows of 64 bytes at least: room for what swscale writes past a row's end.
  EXPECT_EQ(first.strides, (std::array<int32_t, 3>{64, 64, 64}));
  auto black = solid(64, 32, 256, {0, 0, 0, 255});
  // A later picture never reuses the buffer of one still held.
  VideoPicture second = scaler.convert(black.data(), 64, 32, 256, PackedPixelFormat::bgrx);
  EXPECT_NE(first.planes[0], second.planes[0]);
  EXPECT_EQ(first.planes[0][32 * 64 + 10], 235);
  EXPECT_EQ(second.planes[0][32 * 64 + 10], 16);
  // 64x32 inside 64x64: 16 rows of bars above and below.
  EXPECT_EQ(first.planes[0][5 * 64 + 10], 16);
  EXPECT_EQ(first.planes[0][60 * 64 + 10], 16);
  EXPECT_EQ(first.planes[1][2 * 64 + 10], 128);
  EXPECT_EQ(first.planes[2][30 * 64 + 10], 128);
}

// swscale writes whole SIMD blocks, past the right edge of a fitted picture whose width is no
// multiple of 8: the bar there stays black, on every row, in every plane.
TEST(PictureScalerTest, BarsBesideAScaledPictureStayBlack) {
  struct Case {
    int w, h;
    PixelSize target;
  };
  const Case cases[] = {
      {333, 777, {1280, 720}}, {2558, 1440, {1920, 1080}}, {1920, 1080, {64, 32}}};
  for (const Case& c : cases) {
    const int stride = c.w * 4;
    std::vector<uint8_t> bytes(static_cast<size_t>(stride) * c.h);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    PictureScaler scaler(c.target, WhenPoolFull::allocate);
    VideoPicture p = scaler.convert(bytes.data(), c.w, c.h, stride, PackedPixelFormat::bgrx);
    ASSERT_FALSE(p.empty());
    const FittedRect rect = fitInside({c.w, c.h}, c.target);
    ASSERT_LT(rect.x + rect.width, c.target.width);
    for (int plane = 0; plane < 3; ++plane) {
      const int shift = plane == 0 ? 0 : 1;
      const int black = plane == 0 ? 16 : 128;
      int wrong = 0;
      for (int64_t y = 0; y < c.target.height >> shift; ++y)
        for (int64_t x = (rect.x + rect.width) >> shift; x < c.target.width >> shift; ++x)
          wrong += p.planes[plane][y * p.strides[plane] + x] != black;
      EXPECT_EQ(wrong, 0) << c.w << "x" << c.h << " plane " << plane;
    }
  }
}

// A stream that skips when its pictures are all still downstream gets no picture, and its
// buffers back once they are released; one that must not skip gets a buffer of its own.
TEST(PictureScalerTest, AFullPoolSkipsOrAllocatesAsAsked) {
  auto bytes = solid(16, 16, 64, {1, 2, 3, 4});
  for (const WhenPoolFull whenFull : {WhenPoolFull::skip, WhenPoolFull::allocate}) {
    PictureScaler scaler({16, 16}, whenFull);
    std::vector<VideoPicture> held;
    for (size_t i = 0; i < PictureScaler::kPoolCapacity; ++i) {
      held.push_back(scaler.convert(bytes.data(), 16, 16, 64, PackedPixelFormat::bgrx));
      ASSERT_FALSE(held.back().empty());
    }
    VideoPicture more = scaler.convert(bytes.data(), 16, 16, 64, PackedPixelFormat::bgrx);
    if (whenFull == WhenPoolFull::skip) {
      EXPECT_TRUE(more.empty());
    } else {
      ASSERT_FALSE(more.empty());
      for (const VideoPicture& p : held) EXPECT_NE(p.planes[0], more.planes[0]);
      EXPECT_EQ(more.planes[0][5 * more.strides[0] + 5],
                held[0].planes[0][5 * held[0].strides[0] + 5]);
    }
    const uint8_t* released = held[3].planes[0];
    held.erase(held.begin() + 3);
    VideoPicture again = scaler.convert(bytes.data(), 16, 16, 64, PackedPixelFormat::bgrx);
    EXPECT_EQ(again.planes[0], released);
  }
}

TEST(PictureScalerTest, UnusableSourcesGiveNoPicture) {
  PictureScaler scaler({64, 64}, WhenPoolFull::allocate);
  auto bytes = solid(16, 16, 64, {1, 2, 3, 4});
  EXPECT_TRUE(scaler.convert(nullptr, 16, 16, 64, PackedPixelFormat::bgrx).empty());
  EXPECT_TRUE(scaler.convert(bytes.data(), 0, 16, 64, PackedPixelFormat::bgrx).empty());
  EXPECT_TRUE(scaler.convert(bytes.data(), 16, 16, 60, PackedPixelFormat::bgrx).empty());
  PictureScaler odd({63, 64}, WhenPoolFull::allocate);
  EXPECT_TRUE(odd.convert(bytes.data(), 16, 16, 64, PackedPixelFormat::bgrx).empty());
}

}  // namespace
}  // namespace qh
