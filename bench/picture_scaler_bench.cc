// The per-picture cost of the capture path's conversion: packed 32-bit RGB from the compositor or
// the X server into the encoder's 4:2:0 BT.709 picture, at the same size and scaled down.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/swscale/picture_scaler.h"

namespace {

void BM_PictureScaler(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const qh::PixelSize target{state.range(2), state.range(3)};
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  qh::PictureScaler scaler(target, qh::WhenPoolFull::skip);
  for (auto _ : state) {
    qh::VideoPicture picture =
        scaler.convert(pixels.data(), width, height, width * 4, qh::PackedPixelFormat::bgrx);
    benchmark::DoNotOptimize(picture.planes[0]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PictureScaler)
    ->Args({1920, 1080, 1920, 1080})
    ->Args({2560, 1440, 1920, 1080})
    ->Args({1920, 1080, 1280, 720})
    ->Unit(benchmark::kMillisecond);

}  // namespace
