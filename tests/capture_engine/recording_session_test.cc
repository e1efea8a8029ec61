#include "capture_engine/recording_session.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <future>
#include <iterator>
#include <numbers>
#include <thread>

#include "capture_core/dsp.h"
#include "tests/support/subprocess.h"

namespace qh {
namespace {

using Samples = std::vector<float>;

constexpr uint64_t kStartNanos = 7'000'000'000'000;  // far from 0: catches a missing subtraction

class ScriptedTime final : public SessionTimeSource {
 public:
  uint64_t monotonicNanos() override { return now.load(); }
  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(now.load()));
  }
  std::atomic<uint64_t> now{kStartNanos};
};

struct Wav {
  int64_t frames = 0;
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> left, right;
};

// Read back with libsndfile, which knows nothing of our writer.
Wav readWav(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  Wav wav;
  if (!file) return wav;
  wav.frames = info.frames;
  wav.rate = info.samplerate;
  wav.channels = info.channels;
  std::vector<int16_t> data(static_cast<std::size_t>(info.frames * info.channels));
  EXPECT_EQ(sf_readf_short(file, data.data(), info.frames), info.frames);
  sf_close(file);
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    wav.left.push_back(data[i]);
    wav.right.push_back(data[i + 1]);
  }
  return wav;
}

uint32_t headerDataBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> h(44);
  in.read(reinterpret_cast<char*>(h.data()), 44);
  return static_cast<uint32_t>(h[40]) | static_cast<uint32_t>(h[41]) << 8 |
         static_cast<uint32_t>(h[42]) << 16 | static_cast<uint32_t>(h[43]) << 24;
}

int64_t dataFramesOnDisk(const std::filesystem::path& path) {
  return static_cast<int64_t>((std::filesystem::file_size(path) - 44) / 4);
}

Samples sine(double hz, double amplitude, int64_t from, int64_t n, int rate = 16000,
             double phase = 0) {
  Samples s(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    s[static_cast<std::size_t>(i)] =
        static_cast<float>(amplitude * std::sin(phase + 2 * std::numbers::pi * hz *
                                                            static_cast<double>(from + i) / rate));
  }
  return s;
}

class SessionTest : public testing::Test {
 protected:
  void make(int64_t rate = 16000, WavFileOpener opener = {}) {
    path = dir.file("rec/out.wav");
    RecordingSession::Options options;
    options.time = time;
    options.timer = false;
    options.stopCatchUp = catchUp;
    options.firstAudioWait = firstAudioWait;
    options.opener = std::move(opener);
    session = RecordingSession::create(path, SampleRate(static_cast<uint32_t>(rate)), options);
    session->setOnLevels([this](double mic, double sys) { levels.emplace_back(mic, sys); });
    session->setAudioTap([this](const Samples& s, int64_t start) {
      tapped.emplace_back(start, static_cast<int64_t>(s.size()));
    });
  }
  void at(double seconds) {
    time->now = kStartNanos + static_cast<uint64_t>(std::llround(seconds * 1e9));
  }
  void tickAt(double seconds) {
    at(seconds);
    session->tickNow();
  }
  // Waits for work posted before (pause, resume) to have run.
  void drain() { (void)session->isStopped(); }

  test::TempDir dir;
  std::filesystem::path path;
  std::shared_ptr<ScriptedTime> time = std::make_shared<ScriptedTime>();
  std::shared_ptr<RecordingSession> session;
  std::vector<std::pair<double, double>> levels;
  std::vector<std::pair<int64_t, int64_t>> tapped;  // start frame, length
  std::chrono::milliseconds catchUp{0};  // the scripted clock needs no wait for the sources
  std::chrono::milliseconds firstAudioWait{0};
};

TEST_F(SessionTest, RegularTicksStayOneLatencyBehindAndStopCatchesUp) {
  make();
  session->start();
  tickAt(0.1);
  tickAt(0.2);
  EXPECT_EQ(dataFramesOnDisk(path), 0);
  EXPECT_TRUE(levels.empty());
  tickAt(0.4);
  EXPECT_EQ(dataFramesOnDisk(path), 1600);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0], std::make_pair(-120.0, -120.0));
  at(0.45);
  EXPECT_EQ(session->stopWriting(), 450'000'000u);
  EXPECT_EQ(levels.size(), 1u) << "the final flush reports no levels";
  // The final flush goes in blocks of a steady tick's size, one after the other.
  EXPECT_EQ(tapped, (std::vector<std::pair<int64_t, int64_t>>{
                        {0, 1600}, {1600, 1600}, {3200, 1600}, {4800, 1600}, {6400, 800}}));

  // A second stop writes nothing and reports the active time again.
  at(0.9);
  EXPECT_EQ(session->stopWriting(), 900'000'000u);
  tickAt(1.5);
  const auto summary = session->finalize();
  EXPECT_EQ(summary.frames, 7200);
  EXPECT_EQ(summary.pausedMs, 0);
  EXPECT_EQ(summary.wavPath, path);
  EXPECT_EQ(summary.sha256, StereoWavWriter::sha256Hex(path));
  EXPECT_EQ(session->micRing().underrunFrames(), 7200);
  EXPECT_EQ(session->systemRing().underrunFrames(), 7200);
  const Wav wav = readWav(path);
  EXPECT_EQ(wav.frames, 7200);
  EXPECT_EQ(wav.rate, 16000);
  EXPECT_EQ(wav.channels, 2);
}

// 100 ms of microphone after each tick, no system audio: the left channel holds every pushed
// sample in order from frame 0 and the right channel is silent.
TEST_F(SessionTest, MicrophoneOnlyIsWrittenInOrderOnTheLeft) {
  make();
  session->start();
  const Samples mic = sine(440, 0.5, 0, 16000);
  session->pushMic(std::span(mic).subspan(0, 1600));
  for (int k = 1; k < 10; ++k) {
    tickAt(0.1 * k);
    session->pushMic(std::span(mic).subspan(static_cast<std::size_t>(k) * 1600, 1600));
  }
  at(1.0);
  session->stopWriting();
  const auto summary = session->finalize();
  ASSERT_EQ(summary.frames, 16000);
  const Wav wav = readWav(path);
  ASSERT_EQ(wav.frames, 16000);
  for (std::size_t i = 0; i < mic.size(); ++i) {
    ASSERT_EQ(wav.left[i], DSP::toInt16(mic[i])) << i;
    ASSERT_EQ(wav.right[i], 0) << i;
  }
  EXPECT_EQ(session->micRing().underrunFrames(), 0);
  EXPECT_EQ(session->systemRing().underrunFrames(), 16000);
}

// System audio stops for 1 s and comes back: silence in its place on the right, the left
// channel untouched, and the returning audio one cushion behind real time like the left.
TEST_F(SessionTest, GapInOneSourceLeavesTheOtherUntouched) {
  make();
  session->start();
  const Samples mic = sine(300, 0.5, 0, 64000);
  const Samples sys = sine(700, 0.5, 0, 64000, 16000, 1.0);  // no zero where the gap ends
  auto chunk = [](const Samples& s, int k) {
    return std::span(s).subspan(static_cast<std::size_t>(k) * 1600, 1600);
  };
  for (int k = 0; k < 40; ++k) {
    if (k > 0) tickAt(0.1 * k);
    session->pushMic(chunk(mic, k));
    if (k < 10 || k >= 20) session->pushSystem(chunk(sys, k));
  }
  at(4.0);
  session->stopWriting();
  ASSERT_EQ(session->finalize().frames, 64000);
  const Wav wav = readWav(path);
  for (std::size_t i = 0; i < 64000; ++i) ASSERT_EQ(wav.left[i], DSP::toInt16(mic[i])) << i;
  for (std::size_t i = 0; i < 16000; ++i) ASSERT_EQ(wav.right[i], DSP::toInt16(sys[i])) << i;

  // Find where the returning audio (sys[32000...]) landed.
  std::size_t back = 16000;
  while (back < 64000 && wav.right[back] == 0) ++back;
  const int64_t offset = static_cast<int64_t>(back) - 32000;
  // The resync padding restores the cushion as of the returning push, so the new audio may be
  // early by at most that push (one tick here), never late.
  EXPECT_LE(offset, 0);
  EXPECT_GE(offset, -1600);
  for (std::size_t i = back; i < 64000 - 1600; ++i) {
    ASSERT_EQ(wav.right[i],
              DSP::toInt16(sys[static_cast<std::size_t>(static_cast<int64_t>(i) - offset)]))
        << i;
  }
  EXPECT_GT(session->systemRing().underrunFrames(), 0);
  EXPECT_EQ(session->micRing().underrunFrames(), 0);
}

// The microphone is held up for longer than the cushion (its reading thread off the CPU) and
// then delivers everything at once: one gap, as long as the underrun, and in step afterwards.
TEST_F(SessionTest, AHeldUpSourceLeavesOneGapAndIsInStepAfterIt) {
  make();
  session->start();
  const Samples mic = sine(300, 0.5, 0, 64000, 16000, 1.0);  // no zero sample
  const Samples sys = sine(700, 0.5, 0, 64000, 16000, 1.0);
  auto chunks = [](const Samples& s, int from, int to) {
    return std::span(s).subspan(static_cast<std::size_t>(from) * 1600,
                                static_cast<std::size_t>(to - from) * 1600);
  };
  for (int k = 0; k < 40; ++k) {
    if (k > 0) tickAt(0.1 * k);
    session->pushSystem(chunks(sys, k, k + 1));
    if (k < 10 || k > 15) session->pushMic(chunks(mic, k, k + 1));
    // The held-up audio arrives in the source's own fragments, all at once.
    if (k == 15)
      for (int late = 10; late <= 15; ++late) session->pushMic(chunks(mic, late, late + 1));
  }
  at(4.0);
  session->stopWriting();
  ASSERT_EQ(session->finalize().frames, 64000);
  const Wav wav = readWav(path);
  const auto underrun = static_cast<std::size_t>(session->micRing().underrunFrames());
  EXPECT_EQ(underrun, 3200u) << "ticks at 1.4 s and 1.5 s found nothing";
  for (std::size_t i = 0; i < 64000; ++i) {
    const bool gap = i >= 16000 && i < 16000 + underrun;
    ASSERT_EQ(wav.left[i], gap ? 0 : DSP::toInt16(mic[i])) << i;
    ASSERT_EQ(wav.right[i], DSP::toInt16(sys[i])) << i;
  }
  EXPECT_EQ(session->micRing().droppedFrames(), 3200) << "the late audio in place of the gap";
}

TEST_F(SessionTest, PauseStopsTimeAndDropsAudio) {
  make();
  session->start();
  int paused = 0, resumed = 0;
  const Samples quiet(1600, 0.25f), loud(1600, 0.9f);
  double t = 0;
  auto runFor = [&](double until, const Samples& block) {
    for (; t < until - 1e-9; t += 0.1) {
      tickAt(t + 0.1);
      session->pushMic(block);
      session->pushSystem(block);
    }
  };
  session->pushMic(quiet);
  session->pushSystem(quiet);
  runFor(2.0, quiet);
  session->pause([&] { ++paused; });
  session->pause([&] { ++paused; });  // already paused: ignored
  drain();
  EXPECT_TRUE(session->isPaused());
  EXPECT_EQ(paused, 1);
  EXPECT_EQ(dataFramesOnDisk(path), 32000) << "the pause flushed everything due";
  const auto levelsAtPause = levels.size();
  runFor(12.0, loud);  // pushes dropped, ticks do nothing
  EXPECT_EQ(levels.size(), levelsAtPause);
  EXPECT_EQ(dataFramesOnDisk(path), 32000);
  session->resume([&] { ++resumed; });
  session->resume([&] { ++resumed; });  // already running: ignored
  drain();
  EXPECT_EQ(resumed, 1);
  runFor(13.0, quiet);
  session->stopWriting();
  session->pause([&] { ++paused; });
  session->resume([&] { ++resumed; });
  drain();
  EXPECT_EQ(paused, 1);
  EXPECT_EQ(resumed, 1);

  const auto summary = session->finalize();
  EXPECT_EQ(summary.frames, 48000);
  EXPECT_EQ(summary.pausedMs, 10000);
  EXPECT_EQ(summary.endedAt - summary.startedAt, std::chrono::seconds(13));
  const Wav wav = readWav(path);
  ASSERT_EQ(wav.frames, 48000);
  const int16_t loudSample = DSP::toInt16(0.9f);
  for (int64_t i = 0; i < wav.frames; ++i) {
    ASSERT_NE(wav.left[static_cast<std::size_t>(i)], loudSample) << i;
    ASSERT_NE(wav.right[static_cast<std::size_t>(i)], loudSample) << i;
  }
  // Seamless across the pause: the cushion refilled after the resume, so no zeros were needed.
  EXPECT_EQ(session->micRing().underrunFrames(), 0);
}

TEST_F(SessionTest, HeaderFollowsTheDataOnEveryTickButNotWhilePaused) {
  // A file left by a crash is read by its header: it must count every frame on disk after each
  // tick, from the first one on.
  make();
  session->start();
  tickAt(0.1);
  EXPECT_EQ(headerDataBytes(path), 0u) << "nothing due inside the cushion";
  for (const double t : {0.4, 0.5, 1.0, 4.9, 5.3}) {
    tickAt(t);
    ASSERT_GT(dataFramesOnDisk(path), 0) << t;
    EXPECT_EQ(headerDataBytes(path), 4u * static_cast<uint32_t>(dataFramesOnDisk(path))) << t;
  }
  at(6.0);
  session->pause();
  drain();
  const auto atPause = static_cast<uint32_t>(dataFramesOnDisk(path) * 4);
  EXPECT_EQ(headerDataBytes(path), atPause) << "the pause's flush is counted";
  tickAt(10.5);
  EXPECT_EQ(headerDataBytes(path), atPause) << "nothing written while paused";
  at(11.0);
  session->resume();
  drain();
  tickAt(11.5);
  EXPECT_GT(dataFramesOnDisk(path) * 4, atPause);
  EXPECT_EQ(headerDataBytes(path), 4u * static_cast<uint32_t>(dataFramesOnDisk(path)));
}

// Wraps the real file and fails every append after the first `goodAppends` (header included)
// the way a full disk does: part of the bytes (not a whole frame) reach the file first.
class FailingFile final : public WavFileIo {
 public:
  FailingFile(std::unique_ptr<WavFileIo> inner, int goodAppends)
      : inner_(std::move(inner)), left_(goodAppends) {}
  void append(std::span<const uint8_t> bytes) override {
    if (left_-- <= 0) {
      inner_->append(bytes.first(bytes.size() / 2 + 1));
      throw FileError("out.wav", ENOSPC);
    }
    inner_->append(bytes);
  }
  void writeAt(int64_t offset, std::span<const uint8_t> bytes) override {
    inner_->writeAt(offset, bytes);
  }
  void truncate(int64_t length) override { inner_->truncate(length); }
  void sync() override { inner_->sync(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<WavFileIo> inner_;
  int left_;
};

TEST_F(SessionTest, AppendFailureEndsTheRecordingOnce) {
  make(16000, [](const std::filesystem::path& p) {
    return std::make_unique<FailingFile>(openPosixWavFile(p), 3);  // header + two chunks
  });
  std::vector<std::string> fatal;
  session->setOnFatal([&](const std::exception& e) { fatal.emplace_back(e.what()); });
  session->start();
  tickAt(0.4);
  tickAt(0.5);
  tickAt(0.6);  // fails
  tickAt(0.7);
  at(0.8);
  session->stopWriting();
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0], "out.wav: No space left on device");
  EXPECT_TRUE(session->isStopped());
  EXPECT_EQ(levels.size(), 2u);
  const auto summary = session->finalize();
  EXPECT_EQ(summary.frames, 3200);
  EXPECT_EQ(headerDataBytes(path), 3200u * 4);
  EXPECT_EQ(readWav(path).frames, 3200);
  // The failed appends' partial bytes are cut off: the file is exactly header plus data.
  EXPECT_EQ(std::filesystem::file_size(path), 44u + 3200u * 4);
}

// The start waits for both sources and begins the file where both have audio: the microphone
// delivered 0.5 s before it, the system audio's first 0.1 s comes 50 ms into the wait. Both
// channels carry their source from frame 0, in step, nothing padded.
TEST_F(SessionTest, StartWaitsForBothSourcesAndBeginsWhereBothHaveAudio) {
  firstAudioWait = std::chrono::milliseconds(5000);
  make();
  const Samples early = sine(500, 0.5, 0, 8000);
  const Samples first = sine(300, 0.5, 0, 1600);
  session->pushMic(early);
  // The clock starts before the thread does, so its 50 ms sleep lies wholly inside the wait.
  const auto begin = std::chrono::steady_clock::now();
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    session->pushSystem(first);
  });
  session->start();
  const auto waited = std::chrono::steady_clock::now() - begin;
  late.join();
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  EXPECT_LT(waited, std::chrono::milliseconds(4000)) << "waited on after both had audio";
  const Samples steady(1600, 0.25f);
  for (int k = 1; k <= 10; ++k) {
    session->pushMic(steady);
    session->pushSystem(steady);
    tickAt(0.1 * k);
  }
  session->stopWriting();
  session->finalize();
  const Wav wav = readWav(path);
  ASSERT_EQ(wav.frames, 16000);
  for (std::size_t i = 0; i < first.size(); ++i) {
    ASSERT_EQ(wav.left[i], DSP::toInt16(early[early.size() - first.size() + i])) << i;
    ASSERT_EQ(wav.right[i], DSP::toInt16(first[i])) << i;
  }
  EXPECT_EQ(wav.left[1600], DSP::toInt16(0.25f));
  EXPECT_EQ(wav.right[1600], DSP::toInt16(0.25f));
  EXPECT_EQ(session->micRing().underrunFrames() + session->systemRing().underrunFrames(), 0);
  EXPECT_EQ(session->micRing().droppedFrames() + session->systemRing().droppedFrames(), 0);
}

// A source that stays silent holds the start only up to the bound; the other's earlier audio
// does not lead the file (its channel would run behind the late one's for the whole file).
TEST_F(SessionTest, StartGivesUpOnASilentSourceAtTheBound) {
  firstAudioWait = std::chrono::milliseconds(100);
  make();
  session->pushMic(Samples(4000, 0.5f));
  const auto begin = std::chrono::steady_clock::now();
  session->start();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(100));
  for (int k = 1; k <= 5; ++k) {
    session->pushMic(Samples(1600, 0.25f));
    tickAt(0.1 * k);
  }
  session->stopWriting();
  session->finalize();
  const Wav wav = readWav(path);
  ASSERT_EQ(wav.frames, 8000);
  EXPECT_EQ(wav.left[0], DSP::toInt16(0.25f));
  EXPECT_EQ(session->systemRing().underrunFrames(), 8000);
}

TEST_F(SessionTest, StopWaitsForTheLastFragmentsWithABound) {
  // The sources have delivered 0.4 s when the stop comes at 0.45 s; the microphone's last
  // 50 ms arrive while the stop waits, the system audio's never do.
  catchUp = std::chrono::milliseconds(300);
  make();
  session->start();
  session->pushMic(Samples(6400, 0.25f));
  session->pushSystem(Samples(6400, 0.25f));
  at(0.45);
  std::promise<void> stopping;
  std::thread late([&, started = stopping.get_future()]() mutable {
    started.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    at(0.5);  // the clocks go on while the stop waits
    session->pushMic(Samples(800, 0.5f));
  });
  stopping.set_value();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(session->stopWriting(), 450'000'000u);
  const auto waited = std::chrono::steady_clock::now() - begin;
  late.join();
  const auto summary = session->finalize();
  EXPECT_EQ(summary.endedAt - summary.startedAt, std::chrono::milliseconds(450));
  EXPECT_EQ(session->micRing().underrunFrames(), 0);
  EXPECT_EQ(session->systemRing().underrunFrames(), 800);
  EXPECT_GE(waited, std::chrono::milliseconds(300)) << "gave up before its bound";
  const Wav wav = readWav(path);
  ASSERT_EQ(wav.frames, 7200);
  EXPECT_EQ(wav.left[7199], DSP::toInt16(0.5f));
  EXPECT_EQ(wav.right[7199], 0);
}

TEST_F(SessionTest, CreationFailureIsTheWritersError) {
  std::ofstream(dir.file("blocker")) << "x";
  EXPECT_THROW(RecordingSession::create(dir.file("blocker/out.wav"), kRate16k), FileError);
}

// The real clocks and the 100 ms timer: the file holds exactly the frames of the active time.
TEST(RecordingSessionTimer, FramesFollowTheRealClock) {
  test::TempDir dir;
  RecordingSession::Options options;
  options.firstAudioWait = std::chrono::milliseconds(0);  // no source pushes
  auto session = RecordingSession::create(dir.file("out.wav"), kRate48k, options);
  std::atomic<int> levels{0};
  session->setOnLevels([&](double, double) { ++levels; });
  session->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(550));
  const uint64_t active = session->stopWriting();
  const auto summary = session->finalize();
  EXPECT_EQ(summary.frames, FrameScheduler(48000, 0.3).targetFrames(active, true));
  EXPECT_GE(levels.load(), 1) << "ticks past the 0.3 s cushion report levels";
  EXPECT_EQ(readWav(dir.file("out.wav")).frames, summary.frames);
}

// The timer holds the session only while a tick runs; when the owner lets go meanwhile, the
// session ends on its own queue, which must neither deadlock nor abort.
TEST(RecordingSessionTimer, LastOwnerGoneDuringATick) {
  test::TempDir dir;
  RecordingSession::Options options;
  options.firstAudioWait = std::chrono::milliseconds(0);  // no source pushes
  auto session = RecordingSession::create(dir.file("out.wav"), kRate16k, options);
  std::weak_ptr<RecordingSession> weak = session;
  std::promise<void> released;
  std::atomic<bool> once{false};
  session->setOnLevels([&, owner = &session](double, double) {
    if (once.exchange(true)) return;
    owner->reset();
    released.set_value();
  });
  session->start();
  ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  for (int i = 0; i < 500 && !weak.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace qh
