#include "platform/x11/picture_scaler.h"

#include <gtest/gtest.h>

#include <vector>

namespace qh::x11 {
namespace {

// The direct conversion against the BT.709 formula on every pixel, at widths that leave the
// vectorised loops a tail, on a padded stride whose bytes must not leak in, with the unused byte
// of each pixel set (it must be ignored).
TEST(X11PictureScalerTest, DirectConversionFollowsTheBt709FormulaOnEveryPixel) {
  for (const int w : {2, 46, 64, 98}) {
    const int h = 14, stride = w * 4 + 36;
    std::vector<uint8_t> bytes(static_cast<size_t>(stride) * h, 0xa5);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* px = &bytes[static_cast<size_t>(y) * stride + x * 4];
        px[0] = static_cast<uint8_t>(x * 5 + y * 29);       // blue
        px[1] = static_cast<uint8_t>(255 - y * 17 + x);     // green
        px[2] = static_cast<uint8_t>((x * 37) ^ (y * 11));  // red
        px[3] = static_cast<uint8_t>(x * 91 + 7);
      }
    PictureScaler scaler({w, h});
    VideoPicture p = scaler.convert(bytes.data(), w, h, stride);
    ASSERT_FALSE(p.empty()) << w;
    auto rgb = [&](int x, int y, int c) {
      return bytes[static_cast<size_t>(y) * stride + x * 4 + c];
    };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double luma =
            16 +
            219.0 / 255 * (0.2126 * rgb(x, y, 2) + 0.7152 * rgb(x, y, 1) + 0.0722 * rgb(x, y, 0));
        ASSERT_NEAR(p.planes[0][y * p.strides[0] + x], luma, 1.0) << w << ": " << x << "," << y;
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
            << w << ": " << x << "," << y;
        ASSERT_NEAR(p.planes[2][y * p.strides[2] + x], 128 + 224.0 / 255 * (r - luma) / 1.5748, 1.0)
            << w << ": " << x << "," << y;
      }
  }
}

}  // namespace
}  // namespace qh::x11
