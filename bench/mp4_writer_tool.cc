// Synthetic recordings through the MP4 writer, for the finish and encoder benchmarks:
//   mp4_writer_tool OUT.mp4 SECONDS [WIDTHxHEIGHT] [FPS] [--realtime] [--bitrate BITS]
//       [--fragmented] [--keepalive]
//   mp4_writer_tool --lay-out IN.mp4 OUT.mp4 [--replace]
// Pictures are an animated pattern that changes everywhere in every frame, audio a 440 Hz tone
// at 48 kHz. Prints one line: "encode_s=<cpu seconds of the process while appending>
// finish_ms=<stop to result> appended=<pictures> dropped=<pictures the encoder could not take,
// with --realtime> duration_ms=<result>". --keepalive hands in one unchanging picture a
// second, as the video recorder does for a window that does not change. --realtime paces the
// pictures by the clock (and drops what the encoder cannot take); otherwise the encoder sets
// the pace. --fragmented stops after the encoder completed its fragmented file, before the
// layout step, which --lay-out then runs on its own (the part of finishing that grows with the
// recording).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "capture_core/mp4_defragment.h"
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
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--lay-out") {
    try {
      const auto start = std::chrono::steady_clock::now();
      const bool wrote = qh::MP4Defragment::rewrite(argv[2], argv[3]);
      // As finishing does: the laid-out file replaces the recording.
      if (wrote && argc == 5 && std::string(argv[4]) == "--replace") {
        std::filesystem::rename(argv[3], argv[2]);
      }
      const auto ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      std::printf("%s in %.1f ms\n", wrote ? "laid out" : "not fragmented", ms);
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  if (argc == 3 && std::string(argv[1]) == "--finish-in-place") {
    try {
      const auto start = std::chrono::steady_clock::now();
      const int fd = ::open(argv[2], O_WRONLY | O_CLOEXEC);
      if (fd < 0) throw std::system_error(errno, std::generic_category(), argv[2]);
      const bool done = qh::MP4Defragment::finishInPlace(argv[2], fd);
      if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close");
      const auto ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      std::printf("%s in %.1f ms\n", done ? "finished in place" : "no room", ms);
      return done ? 0 : 3;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s OUT.mp4 SECONDS [WxH] [FPS] [--realtime] [--bitrate BITS] "
                 "[--fragmented]\n       %s --lay-out IN.mp4 OUT.mp4\n"
                 "       %s --finish-in-place FRAGMENTED.mp4\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  qh::PixelSize size{1920, 1080};
  int64_t fps = 30;
  bool fragmented = false;
  bool realtime = false;
  bool keepalive = false;
  int64_t bitrate = 0;
  const double seconds = std::stod(argv[2]);
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fragmented") {
      fragmented = true;
    } else if (arg == "--bitrate" && i + 1 < argc) {
      bitrate = std::stoll(argv[++i]);
    } else if (arg == "--keepalive") {
      keepalive = true;
    } else if (arg == "--realtime") {
      realtime = true;
    } else if (arg.find('x') != std::string::npos) {
      size = {std::stoll(arg.substr(0, arg.find('x'))), std::stoll(arg.substr(arg.find('x') + 1))};
    } else {
      fps = std::stoll(arg);
    }
  }
  qh::VideoOptions options;
  options.mp4Path = argv[1];
  options.fps = fps;
  const int64_t rate = qh::kRate48k.hertz();
  auto config = qh::MP4Writer::Config::standard(options, size, qh::kRate48k);
  if (bitrate > 0) config.encoding.videoBitrate = bitrate;
  // With --fragmented the encoder is kept to be finished on its own.
  qh::VideoEncoder* encoder = nullptr;
  auto writer = qh::MP4Writer::create(config, [&](const qh::VideoEncoderSettings& settings) {
    auto made = qh::makeVideoEncoder(settings);
    encoder = made.get();
    return made;
  });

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
    // A picture that does not change comes once a second, as the keepalive repeats it.
    if (keepalive && n % fps != 0) continue;
    const qh::VideoPicture& p = pictures[keepalive ? 0 : static_cast<size_t>(n % 16)];
    // Without --realtime the encoder sets the pace: wait for room rather than drop.
    while (!writer->appendVideo(p, pts) && !realtime) {
      if (writer->failed()) {
        std::fprintf(stderr, "writer failed: %s\n", writer->errorDescription().c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const uint64_t endNanos = static_cast<uint64_t>(seconds * 1e9);
  const double encodeCpu = cpuSeconds() - cpuStart;
  if (fragmented) {
    // The encoder completes its fragmented file; the writer, let go unfinished, lays nothing out.
    encoder->finish(endNanos);
    encoder->waitFinished(std::chrono::steady_clock::now() + std::chrono::hours(1));
    std::printf("encode_s=%.3f status=%s\n", encodeCpu,
                encoder->status() == qh::VideoEncoder::Status::completed ? "completed" : "failed");
    return 0;
  }
  const auto stopAt = std::chrono::steady_clock::now();
  const auto finished = writer->finish(endNanos, 3, 600);
  const auto finishMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopAt).count();
  std::printf("encode_s=%.3f finish_ms=%.1f appended=%lld dropped=%lld duration_ms=%lld%s%s\n",
              encodeCpu, finishMs, static_cast<long long>(writer->videoFramesAppended()),
              static_cast<long long>(realtime ? writer->videoFramesDropped() : 0),
              static_cast<long long>(finished.durationMs),
              finished.fastStartError ? " fast_start_error=" : "",
              finished.fastStartError ? finished.fastStartError->c_str() : "");
  return 0;
}
