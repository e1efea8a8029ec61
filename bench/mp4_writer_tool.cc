// Writes a synthetic recording through the MP4 writer, for the finish and encoder benchmarks:
//   mp4_writer_tool OUT.mp4 SECONDS [WIDTHxHEIGHT] [FPS] [--no-finish] [--realtime]
// Pictures are an animated pattern that changes everywhere in every frame, audio a 440 Hz tone
// at 48 kHz. Prints one line: "encode_s=<cpu seconds of the process> finish_ms=<stop to result>
// appended=<pictures> dropped=<pictures> duration_ms=<result>". With --no-finish the file is
// left fragmented (abandoned) for a finish benchmark of its own.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture_engine/mp4_writer.h"

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A 4:2:0 picture whose every pixel moves from frame to frame.
qh::VideoPicture picture(qh::PixelSize size, int64_t n) {
  const auto w = static_cast<size_t>(size.width);
  const auto h = static_cast<size_t>(size.height);
  auto bytes = std::make_shared<std::vector<uint8_t>>(w * h * 3 / 2);
  uint8_t* y = bytes->data();
  for (size_t r = 0; r < h; ++r) {
    for (size_t c = 0; c < w; ++c) {
      y[r * w + c] = static_cast<uint8_t>((c + r * 3 + static_cast<size_t>(n) * 5) ^ (r >> 2));
    }
  }
  uint8_t* u = y + w * h;
  uint8_t* v = u + w * h / 4;
  for (size_t i = 0; i < w * h / 4; ++i) {
    u[i] = static_cast<uint8_t>(128 + 60 * std::sin(static_cast<double>(i + n * 97) / 500.0));
    v[i] = static_cast<uint8_t>(128 + 60 * std::cos(static_cast<double>(i + n * 31) / 700.0));
  }
  qh::VideoPicture p;
  p.size = size;
  p.planes = {y, u, v};
  p.strides = {static_cast<int32_t>(w), static_cast<int32_t>(w / 2), static_cast<int32_t>(w / 2)};
  p.storage = bytes;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT.mp4 SECONDS [WxH] [FPS] [--no-finish] [--realtime]\n",
                 argv[0]);
    return 2;
  }
  qh::PixelSize size{1920, 1080};
  int64_t fps = 30;
  bool finish = true;
  bool realtime = false;
  const double seconds = std::stod(argv[2]);
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-finish") {
      finish = false;
    } else if (arg == "--realtime") {
      realtime = true;
    } else if (arg.find('x') != std::string::npos) {
      size = {std::stoll(arg.substr(0, arg.find('x'))), std::stoll(arg.substr(arg.find('x') + 1))};
    } else {
      fps = std::stoll(arg);
    }
  }
  qh::VideoOptions options;
  options.fps = fps;
  const int64_t rate = 48000;
  auto writer =
      qh::MP4Writer::create(qh::MP4Writer::Config::standard(argv[1], size, options, rate));

  // A few distinct pictures, reused: making them costs more than encoding them.
  std::vector<qh::VideoPicture> pictures;
  for (int i = 0; i < 16; ++i) pictures.push_back(picture(size, i));
  const auto frames = static_cast<int64_t>(seconds * static_cast<double>(fps));
  const int64_t audioBlock = rate / 10;
  int64_t audioFrame = 0;
  const double cpuStart = cpuSeconds();
  const auto wallStart = std::chrono::steady_clock::now();
  for (int64_t n = 0; n < frames; ++n) {
    const uint64_t pts = static_cast<uint64_t>(n) * 1'000'000'000ULL / static_cast<uint64_t>(fps);
    if (realtime) {
      std::this_thread::sleep_until(wallStart + std::chrono::nanoseconds(pts));
    }
    while (audioFrame * 1'000'000'000LL / rate <= static_cast<int64_t>(pts)) {
      std::vector<float> block(static_cast<size_t>(audioBlock));
      for (int64_t i = 0; i < audioBlock; ++i) {
        block[static_cast<size_t>(i)] = static_cast<float>(
            0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(audioFrame + i) / rate));
      }
      writer->appendAudio(block, audioFrame);
      audioFrame += audioBlock;
    }
    // Without --realtime the encoder sets the pace: wait for room rather than drop.
    while (!writer->appendVideo(pictures[static_cast<size_t>(n % 16)], pts) && !realtime) {
      if (writer->failed()) {
        std::fprintf(stderr, "writer failed: %s\n", writer->errorDescription().c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const uint64_t endNanos = static_cast<uint64_t>(seconds * 1e9);
  if (!finish) {
    // Waits for the queue by finishing the encoding, but keeps the fragmented file as it is.
    writer->abandon();
    writer.reset();
    std::printf("encode_s=%.3f\n", cpuSeconds() - cpuStart);
    return 0;
  }
  const double encodeCpu = cpuSeconds() - cpuStart;
  const auto stopAt = std::chrono::steady_clock::now();
  const auto finished = writer->finish(endNanos, 3, 600);
  const auto finishMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopAt).count();
  std::printf("encode_s=%.3f finish_ms=%.1f appended=%lld dropped=%lld duration_ms=%lld%s%s\n",
              encodeCpu, finishMs, static_cast<long long>(writer->videoFramesAppended()),
              static_cast<long long>(writer->videoFramesDropped()),
              static_cast<long long>(finished.durationMs),
              finished.fastStartError ? " fast_start_error=" : "",
              finished.fastStartError ? finished.fastStartError->c_str() : "");
  return 0;
}
