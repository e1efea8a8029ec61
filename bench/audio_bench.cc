// The audio pipeline's hot paths, each next to a memcpy of the same bytes in the same run, the
// resampler as a multiple of real time on one core, the cost of one simulated minute of a
// 48 kHz session, and sha256Hex of a large file (bench/sha256.sh compares it with openssl dgst).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <thread>
#include <vector>

#include "capture_core/audio_ring_buffer.h"
#include "capture_core/dsp.h"
#include "capture_core/resampler.h"
#include "capture_core/wav_file.h"
#include "capture_engine/recording_session.h"

namespace {

// 100 ms at 48 kHz: one tick of a 48 kHz session.
constexpr std::size_t kBlock = 4800;

std::vector<float> tone(std::size_t n, double hz = 1000, double rate = 48000) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<float>(0.5 *
                              std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return s;
}

void memcpyOf(benchmark::State& state, std::size_t bytes, std::size_t samples) {
  std::vector<char> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_DownmixStereoInterleaved(benchmark::State& state) {
  const auto data = tone(2 * kBlock);
  const float* channels[] = {&data[0], &data[1]};
  for (auto _ : state) benchmark::DoNotOptimize(qh::DSP::downmix(channels, 2, kBlock));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * kBlock));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kBlock * 4));
}
void BM_DownmixStereoPlanar(benchmark::State& state) {
  const auto data = tone(2 * kBlock);
  const float* channels[] = {&data[0], &data[kBlock]};
  for (auto _ : state) benchmark::DoNotOptimize(qh::DSP::downmix(channels, 1, kBlock));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * kBlock));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kBlock * 4));
}
void BM_MemcpyDownmixInput(benchmark::State& state) { memcpyOf(state, 2 * kBlock * 4, 2 * kBlock); }

void BM_Dbfs(benchmark::State& state) {
  const auto data = tone(kBlock);
  for (auto _ : state) benchmark::DoNotOptimize(qh::DSP::dbfs(data));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock * 4));
}
void BM_MemcpyDbfsInput(benchmark::State& state) { memcpyOf(state, kBlock * 4, kBlock); }

void BM_InterleaveStereo16(benchmark::State& state) {
  const auto left = tone(kBlock), right = tone(kBlock, 300);
  for (auto _ : state) benchmark::DoNotOptimize(qh::DSP::interleaveStereo16(left, right));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * kBlock));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kBlock * 4));
}
void BM_MemcpyInterleaveInput(benchmark::State& state) {
  memcpyOf(state, 2 * kBlock * 4, 2 * kBlock);
}

void BM_AudioMixMono(benchmark::State& state) {
  const auto a = tone(kBlock), b = tone(kBlock, 300);
  for (auto _ : state) benchmark::DoNotOptimize(qh::AudioMix::mono(a, b));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * kBlock));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kBlock * 4));
}
void BM_MemcpyMixInput(benchmark::State& state) { memcpyOf(state, 2 * kBlock * 4, 2 * kBlock); }

// One push and one pop of a tick's worth: each sample is copied in and out once.
void BM_RingPushPop(benchmark::State& state) {
  qh::AudioRingBuffer ring(120000, 14400);
  const auto block = tone(kBlock);
  ring.push(std::vector<float>(7000, 0.0f));  // a cushion, so the copies wrap around
  for (auto _ : state) {
    ring.push(block);
    benchmark::DoNotOptimize(ring.pop(kBlock));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock * 4));
}
void BM_MemcpyRingTwice(benchmark::State& state) {
  // The ring copies each sample twice (in, out).
  std::vector<float> from(kBlock, 1), mid(kBlock), to(kBlock);
  for (auto _ : state) {
    std::memcpy(mid.data(), from.data(), kBlock * 4);
    std::memcpy(to.data(), mid.data(), kBlock * 4);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock * 4));
}

// 10 ms buffers of 48 kHz mono float to 16 kHz; "realtime" is audio seconds per CPU second.
void BM_Resampler48kTo16k(benchmark::State& state) {
  qh::Resampler resampler(qh::kRate16k);
  qh::AudioBuffer buffer;
  buffer.sampleRate = 48000;
  buffer.channels = static_cast<uint32_t>(state.range(0));
  buffer.format = qh::SampleFormat::float32;
  buffer.interleaved = true;
  buffer.frames = 480;
  const auto samples = tone(480 * buffer.channels);
  buffer.data.resize(samples.size() * 4);
  std::memcpy(buffer.data.data(), samples.data(), buffer.data.size());
  for (auto _ : state) benchmark::DoNotOptimize(resampler.process(buffer));
  state.counters["realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.01,
                                                  benchmark::Counter::kIsRate);
}

// One minute of a 48 kHz session: 600 ticks, each after 100 ms of both sources, then the stop.
// The ticks run on the writer queue, so the CPU time is the whole process's.
class MinuteTime final : public qh::SessionTimeSource {
 public:
  uint64_t monotonicNanos() override { return now.load(); }
  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::now();
  }
  std::atomic<uint64_t> now{1'000'000'000};
};

void BM_SessionMinute48k(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qh_bench_" + std::to_string(::getpid()));
  const auto mic = tone(kBlock), sys = tone(kBlock, 300);
  for (auto _ : state) {
    state.PauseTiming();
    auto time = std::make_shared<MinuteTime>();
    qh::RecordingSession::Options options;
    options.time = time;
    options.timer = false;
    options.firstAudioWait = std::chrono::milliseconds(0);  // the pushes come after the start
    auto session = qh::RecordingSession::create(dir / "minute.wav", qh::kRate48k, options);
    session->setOnLevels([](double a, double b) { benchmark::DoNotOptimize(a + b); });
    session->start();
    state.ResumeTiming();
    for (int k = 1; k <= 600; ++k) {
      session->pushMic(mic);
      session->pushSystem(sys);
      time->now += 100'000'000;
      session->tickNow();
    }
    benchmark::DoNotOptimize(session->stopWriting());
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}

// The drive cost inside BM_SessionMinute48k: each tickNow() is a post-and-wait (two thread
// wake-ups), where the production timer wakes the writer queue once per tick.
void BM_SessionMinuteDriveOnly(benchmark::State& state) {
  qh::SerialQueue queue("bench");
  for (auto _ : state) {
    for (int k = 0; k < 600; ++k) queue.sync([] {});
  }
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The production path in real time: the 100 ms timer on the real clocks, and two source threads
// pushing 10 ms of 48 kHz audio every 10 ms, for 10 s. Reports the writer queue's CPU ms per
// minute of audio and, apart, the source threads' (their wake-ups stand in for the sound
// server's delivery threads, which wake anyway).
void BM_SessionRealTime48k(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qh_bench_rt_" + std::to_string(::getpid()));
  const auto block = tone(480);
  double writerMsPerMinute = 0;
  double pushMsPerMinute = 0;
  for (auto _ : state) {
    qh::RecordingSession::Options options;
    options.firstAudioWait = std::chrono::milliseconds(0);  // the pushes come after the start
    auto session = qh::RecordingSession::create(dir / "realtime.wav", qh::kRate48k, options);
    session->setOnLevels([](double a, double b) { benchmark::DoNotOptimize(a + b); });
    const double writerBefore = session->queue().sync(threadCpuSeconds);
    session->start();
    const auto begin = std::chrono::steady_clock::now();
    std::atomic<double> pushCpu{0};
    auto source = [&](bool mic) {
      double spent = 0;
      for (int k = 1; k <= 1000; ++k) {
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * k));
        const double t0 = threadCpuSeconds();
        mic ? session->pushMic(block) : session->pushSystem(block);
        spent += threadCpuSeconds() - t0;
      }
      pushCpu = pushCpu + spent;
    };
    std::thread micThread(source, true), systemThread(source, false);
    micThread.join();
    systemThread.join();
    const uint64_t active = session->stopWriting();
    const double writer = session->queue().sync(threadCpuSeconds) - writerBefore;
    const double minutes = static_cast<double>(active) / 60e9;
    writerMsPerMinute = writer * 1000.0 / minutes;
    pushMsPerMinute = pushCpu.load() * 1000.0 / minutes;
    session.reset();
  }
  std::filesystem::remove_all(dir);
  state.counters["writer_cpu_ms_per_audio_minute"] = writerMsPerMinute;
  state.counters["push_cpu_ms_per_audio_minute"] = pushMsPerMinute;
}

// The floor under BM_SessionRealTime48k's writer figure: a queue woken by an empty 100 ms timer.
void BM_TimerWakeOnly(benchmark::State& state) {
  double msPerMinute = 0;
  for (auto _ : state) {
    qh::SerialQueue queue("bench");
    const double before = queue.sync(threadCpuSeconds);
    qh::RepeatingTimer timer(queue, std::chrono::milliseconds(100), std::chrono::milliseconds(5),
                             [] {});
    timer.start();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    timer.cancel();
    msPerMinute = (queue.sync(threadCpuSeconds) - before) * 1000.0 * 6;
  }
  state.counters["cpu_ms_per_minute"] = msPerMinute;
}

// sha256Hex of QH_SHA256_FILE, or of a 256 MiB file made for the run.
void BM_Sha256Hex256MiB(benchmark::State& state) {
  std::filesystem::path path;
  bool made = false;
  if (const char* given = std::getenv("QH_SHA256_FILE")) {
    path = given;
  } else {
    path = std::filesystem::temp_directory_path() / ("qh_sha_" + std::to_string(::getpid()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + 7);
    bool ok = fd >= 0;
    for (int i = 0; ok && i < 256; ++i)
      ok = ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("cannot write the test file");
      return;
    }
    made = true;
  }
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(path));
  for (auto _ : state) benchmark::DoNotOptimize(qh::StereoWavWriter::sha256Hex(path));
  state.SetBytesProcessed(state.iterations() * bytes);
  if (made) std::filesystem::remove(path);
}

}  // namespace

BENCHMARK(BM_DownmixStereoInterleaved);
BENCHMARK(BM_DownmixStereoPlanar);
BENCHMARK(BM_MemcpyDownmixInput);
BENCHMARK(BM_Dbfs);
BENCHMARK(BM_MemcpyDbfsInput);
BENCHMARK(BM_InterleaveStereo16);
BENCHMARK(BM_MemcpyInterleaveInput);
BENCHMARK(BM_AudioMixMono);
BENCHMARK(BM_MemcpyMixInput);
BENCHMARK(BM_RingPushPop);
BENCHMARK(BM_MemcpyRingTwice);
BENCHMARK(BM_Resampler48kTo16k)->Arg(1)->Arg(2);
BENCHMARK(BM_SessionMinute48k)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_SessionMinuteDriveOnly)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionRealTime48k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TimerWakeOnly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Hex256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
