/*
 * Plays sine tones of known frequency into a test sound server, records them through MonitorSource
 * or MicSource, and tells from the strength of each frequency which streams were captured. Buffers
 * go into a Collector, which is filled by the source's callback and read by the test under one
 * mutex, and which must outlive the source. The fixture starts the server before connecting to it
 * and drops the connection before the server goes away. Further tests move streams, change the
 * default sink, stall or restart processes, and take the devices away.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "base/dispatch.h"
#include "base/helper_error.h"
#include "capture_core/audio_buffer.h"
#include "platform/proc/app_id.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/sound/echo_canceller.h"
#include "platform/sound/mic_source.h"
#include "platform/sound/monitor_source.h"
#include "tests/support/sound_server.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

// Gathers what a source delivers as mono samples.
class Collector {
 public:
  // The returned callback holds a plain pointer to this collector, so the source has to be stopped
  // or destroyed first.
  AudioSink sink() {
    return [this](const AudioBuffer& b) {
      // Mixed down before the lock is taken, so a waiting reader is not held up by the conversion.
      auto mono = monoSamples(b);
      std::lock_guard<std::mutex> lock(mutex_);
      rate_ = b.sampleRate;
      samples_.insert(samples_.end(), mono.begin(), mono.end());
      cv_.notify_all();
    };
  }
  // Waits until `duration` more audio has arrived, then returns just that stretch.
  std::vector<float> next(std::chrono::milliseconds duration, std::chrono::seconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Earlier audio is skipped by remembering the current length; samples_ is never trimmed, so
    // the index stays valid while waiting.
    size_t from = samples_.size();
    // Without the rate check the wait would end at once before the first buffer, as a rate of 0
    // asks for 0 samples. At 48000 Hz, 500 ms asks for 24000. On a timeout the result is shorter,
    // possibly empty, so tests that depend on the length check it.
    cv_.wait_for(lock, timeout, [&] {
      return rate_ > 0 &&
             samples_.size() >= from + static_cast<size_t>(rate_ * duration.count() / 1000);
    });
    return std::vector<float>(samples_.begin() + static_cast<std::ptrdiff_t>(from), samples_.end());
  }
  double rate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Stays 0 until the first buffer arrives.
  double rate_ = 0;
  std::vector<float> samples_;
};

// The amplitude of one frequency in a signal (Goertzel).
double amplitudeAt(const std::vector<float>& x, double rate, double frequency) {
  // Avoids dividing by zero below when nothing was recorded.
  if (x.empty()) return 0;
  // w is the phase step per sample: 440 Hz at 48000 Hz gives about 0.0576 radians. s1 and s2 hold
  // the last two outputs of the filter.
  double w = 2 * M_PI * frequency / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (float v : x) {
    double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  // A sine of amplitude A over N samples has magnitude A*N/2, hence the factor 2/N: 48000 samples
  // at 0.5 give 12000, which scales back to 0.5. Rounding can push the power slightly below zero,
  // which sqrt would turn into NaN.
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

// Listens in 500 ms stretches until `frequency` is heard; its amplitude in the last stretch.
double heardWithin(Collector& got, double frequency, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  double amplitude = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // The deadline is checked between stretches only, and next has its own 10 s limit, so a silent
    // source can carry this past the timeout.
    amplitude = amplitudeAt(got.next(500ms), 48000, frequency);
    // The same limit the callers test for, so leaving early already means success.
    if (amplitude > 0.3) break;
  }
  return amplitude;
}

class CaptureSourcesTest : public test::SoundServerTest {
 protected:
  void SetUp() override {
    test::SoundServerTest::SetUp();
    // The base SetUp may skip the test, and a skip does not end this function by itself.
    if (IsSkipped()) return;
    PulseConnection::Options options;
    options.server = server().pulseServer();
    connection_ = PulseConnection::connect(options);
  }
  void TearDown() override {
    // The connection goes first, while the server it talks to is still there.
    connection_.reset();
    test::SoundServerTest::TearDown();
  }
  std::string tone(double frequency, double amplitude = 0.5) {
    // Named after the whole number of hertz, so two calls with the same frequency write the same
    // file.
    auto path = dir_.file(std::to_string(int(frequency)) + ".wav");
    // 30 s long, so a test has to finish measuring a player within that time.
    test::writeToneWav(path, frequency, 30, 48000, 2, amplitude);
    return path;
  }
  std::unique_ptr<test::Child> play(double frequency, const std::string& sink = "speakers",
                                    const std::string& appId = "other.app") {
    auto child = server().play(tone(frequency), sink, {"--property=application.id=" + appId});
    // Returns once the server lists the stream, so a source started right afterwards can find it.
    if (!server().waitForSinkInput(child->pid(), 10s)) ADD_FAILURE() << "no stream for paplay";
    return child;
  }
  uint32_t sinkInput(const test::Child& child) {
    // A missing stream becomes UINT32_MAX, which makes the comparison of targets fail instead of
    // throwing.
    return server().waitForSinkInput(child.pid(), 1s).value_or(UINT32_MAX);
  }

  test::TempDir dir_;
  std::shared_ptr<PulseConnection> connection_;
};

TEST_P(CaptureSourcesTest, ProcessTapHearsOnlyTheChosenProcess) {
  auto chosen = play(440);
  auto other = play(1000);
  CaptureRequest request;
  request.pid = chosen->pid();
  Collector got;  // outlives the source that delivers to it
  MonitorSource tap(MonitorSource::Kind::processTap, connection_, request);
  EXPECT_EQ(tap.backend(), "linux-process-tap");
  tap.start(got.sink());
  EXPECT_EQ(tap.target(), TapTarget::of({sinkInput(*chosen)}));
  got.next(300ms);  // settle
  auto x = got.next(1000ms);
  // One second should bring 48000 samples; far fewer means next timed out and the amplitudes below
  // would say little.
  ASSERT_GT(x.size(), 40000u);
  EXPECT_EQ(got.rate(), 48000);
  // The tone is played at 0.5, so 0.3 leaves room for losses, while 0.01 for the other tone is 2%
  // of its level.
  EXPECT_GT(amplitudeAt(x, 48000, 440), 0.3);
  EXPECT_LT(amplitudeAt(x, 48000, 1000), 0.01);
  tap.stop();
  tap.stop();  // harmless

  // The whole system hears both.
  Collector both;
  // An empty request names neither a process nor an application and selects the whole system.
  MonitorSource all(MonitorSource::Kind::processTap, connection_, {});
  all.start(both.sink());
  EXPECT_EQ(all.target(), TapTarget::wholeSystem());
  both.next(300ms);
  auto y = both.next(1000ms);
  EXPECT_GT(amplitudeAt(y, 48000, 440), 0.2);
  EXPECT_GT(amplitudeAt(y, 48000, 1000), 0.2);
}

TEST_P(CaptureSourcesTest, NewStreamOfTheChosenAppTriggersOneRebuild) {
  // The application id comes from the process's unit when it has one, else the stream's own.
  const std::string app = AppId::forPid(getpid()).value_or("vendor.meet");
  auto first = play(440, "speakers", "vendor.meet");
  auto unrelated = play(1000, "speakers", "other.app");
  CaptureRequest request;
  request.app = app;
  Collector got;
  MonitorSource tap(MonitorSource::Kind::processTap, connection_, request);
  // Capturing starts before the tap does, so that its log lines can be counted afterwards.
  testing::internal::CaptureStderr();
  tap.start(got.sink());
  auto before = tap.target();
  auto second = play(660, "speakers", "vendor.meet");
  // Polls for up to 5 s (100 times 50 ms) until the target differs from the one at the start.
  for (int i = 0; i < 100 && tap.target() == before; ++i) std::this_thread::sleep_for(50ms);
  got.next(300ms);
  auto x = got.next(1000ms);
  // Let late events of the new stream arrive: they must not rebuild again.
  std::this_thread::sleep_for(500ms);
  // Ends the capture before the skip below, which would otherwise return with stderr still
  // redirected.
  std::string err = testing::internal::GetCapturedStderr();
  // Inside such a unit the id comes from the unit, so the "unrelated" player would match as well.
  if (AppId::forPid(getpid())) GTEST_SKIP() << "this test runs inside an application unit";
  EXPECT_EQ(before, TapTarget::of({sinkInput(*first)}));
  EXPECT_EQ(tap.target(), TapTarget::of({sinkInput(*first), sinkInput(*second)}));
  std::regex rebuilt(
      R"(process tap rebuilt \(a new matching process appeared\): 2 process object\(s\))");
  // Counts the matches in the log; a second rebuild for the same stream would give 2.
  auto count = std::distance(std::sregex_iterator(err.begin(), err.end(), rebuilt), {});
  EXPECT_EQ(count, 1) << err;
  EXPECT_GT(amplitudeAt(x, 48000, 440), 0.3);
  EXPECT_GT(amplitudeAt(x, 48000, 660), 0.3);
  EXPECT_LT(amplitudeAt(x, 48000, 1000), 0.01);
}

TEST_P(CaptureSourcesTest, ProcessTapFollowsAChosenStreamThatMoves) {
  server().addSink("headset");
  auto chosen = play(440);
  // Plays on the sink the chosen stream moves to, so a tap that recorded that whole sink would be
  // caught by the 1000 Hz check.
  auto other = play(1000, "headset");
  CaptureRequest request;
  request.pid = chosen->pid();
  Collector got;
  MonitorSource tap(MonitorSource::Kind::processTap, connection_, request);
  testing::internal::CaptureStderr();
  tap.start(got.sink());
  got.next(300ms);
  // PulseAudio ends the monitor of a moved stream, so the tap rebuilds on the new sink;
  // PipeWire keeps the monitor on the moved stream.
  server().pactl({"move-sink-input", std::to_string(sinkInput(*chosen)), "headset"});
  std::this_thread::sleep_for(1500ms);
  auto x = got.next(1000ms);
  std::string err = testing::internal::GetCapturedStderr();
  if (GetParam() == test::ServerKind::pulseaudio) {
    EXPECT_NE(err.find("process tap rebuilt (a captured stream "), std::string::npos) << err;
  }
  // A move keeps the stream's index, so the target is the same as before it.
  EXPECT_EQ(tap.target(), TapTarget::of({sinkInput(*chosen)}));
  EXPECT_GT(amplitudeAt(x, 48000, 440), 0.3);
  EXPECT_LT(amplitudeAt(x, 48000, 1000), 0.01);
}

TEST_P(CaptureSourcesTest, StalledStreamDoesNotHoldBackTheOther) {
  auto a = play(440);
  auto b = play(1000);
  // Both players share their application id.
  CaptureRequest request;
  request.app = AppId::forPid(getpid()).value_or("other.app");
  Collector got;
  MonitorSource tap(MonitorSource::Kind::processTap, connection_, request);
  tap.start(got.sink());
  // Both streams must be part of the tap, or stalling one would prove nothing.
  ASSERT_EQ(tap.target().value().processes.size(), 2u);
  got.next(300ms);
  // The stopped player feeds its stream nothing more.
  kill(b->pid(), SIGSTOP);
  // Gives audio already buffered for the stopped player time to run out before the measurement.
  got.next(500ms);
  auto start = std::chrono::steady_clock::now();
  // The 3 s limit turns a blocked mix into a short result instead of a long wait.
  auto x = got.next(1000ms, 3s);
  auto took = std::chrono::steady_clock::now() - start;
  kill(b->pid(), SIGCONT);
  EXPECT_GE(x.size(), 47000u) << "audio stopped with one stream stalled";
  // One second of audio should take about one second; this catches a mixer that delivers but waits
  // for the stalled stream.
  EXPECT_LT(took, 2s);
  EXPECT_GT(amplitudeAt(x, 48000, 440), 0.3);
}

TEST_P(CaptureSourcesTest, SinkMonitorFollowsTheDefaultSink) {
  server().addSink("headset");
  // Starts on a sink that is not the default yet, so the monitor must be silent at 440 Hz until
  // the switch.
  auto player = play(440, "headset");
  Collector got;
  // Atomic because the callback may run on another thread than the polling loop.
  std::atomic<int> reattached{0};
  MonitorSource monitor(MonitorSource::Kind::sinkMonitor, connection_, {},
                        {.reattached = [&] { ++reattached; }});
  EXPECT_EQ(monitor.backend(), "linux-sink-monitor");
  monitor.start(got.sink());
  got.next(300ms);
  EXPECT_LT(amplitudeAt(got.next(500ms), 48000, 440), 0.01);
  server().setDefaultSink("headset");
  for (int i = 0; i < 100 && reattached == 0; ++i) std::this_thread::sleep_for(50ms);
  // Exactly one: a single change of default must not attach the monitor twice.
  EXPECT_EQ(reattached, 1);
  got.next(300ms);
  EXPECT_GT(amplitudeAt(got.next(1000ms), 48000, 440), 0.3);
}

// PipeWire links new streams through its session manager; PulseAudio has no such step.
class CaptureSourcesPipeWire : public CaptureSourcesTest {};

TEST_P(CaptureSourcesPipeWire, ASinkMonitorThatIsNeverLinkedGivesUpAfter15s) {
  // With its session manager stopped, PipeWire creates the stream but never links it, so it
  // never starts recording.
  auto manager = server().sessionManagerPid();
  ASSERT_TRUE(manager);
  ::kill(*manager, SIGSTOP);
  // Resumes the session manager however the test ends; left stopped, it would still be frozen
  // during TearDown. It is declared before the monitor and so is destroyed after it.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{*manager};
  Collector got;
  MonitorSource monitor(MonitorSource::Kind::sinkMonitor, connection_, {});
  const auto begin = std::chrono::steady_clock::now();
  try {
    monitor.start(got.sink());
    ADD_FAILURE() << "the sink monitor started without a link";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code, "internal");
    EXPECT_EQ(e.message, "the sink monitor did not start within 15 s");
  }
  const auto took = std::chrono::steady_clock::now() - begin;
  // The bounds surround the 15 s limit: an immediate failure with the same message would not pass,
  // nor would a hang.
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 20s);
}

// Needs its own instantiation, as the derived fixture is a separate suite; it runs with PipeWire
// alone.
INSTANTIATE_TEST_SUITE_P(Servers, CaptureSourcesPipeWire,
                         ::testing::Values(test::ServerKind::pipewire), test::serverKindName);

TEST_P(CaptureSourcesTest, MicrophoneDeliversTheVirtualMicrophone) {
  // What is played into "micsink" comes out of the default source the microphone records.
  auto speaker = play(1000, "micsink");
  Collector got;
  MicSource mic(connection_, false);
  mic.setSink(got.sink());
  testing::internal::CaptureStderr();
  mic.startEngine();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("mic format: 48000.0 Hz, 1 ch, vp=false"), std::string::npos) << err;
  got.next(300ms);
  auto x = got.next(1000ms);
  EXPECT_GT(amplitudeAt(x, 48000, 1000), 0.3);
  EXPECT_LT(amplitudeAt(x, 48000, 440), 0.01);
  mic.stopEngine();
  // The count is taken after the stop returned, so one late buffer is enough to fail the
  // comparison.
  size_t after = got.size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(got.size(), after) << "buffers arrived after stopEngine";
  // A second stop has to be harmless.
  mic.stopEngine();
}

TEST_P(CaptureSourcesTest, AudioComesBackAfterTheServerRestarts) {
  Collector system, voice;
  std::atomic<int> reattached{0}, restarts{0};
  // Starting and stopping the microphone both happen on this queue, so two restarts cannot
  // overlap.
  SerialQueue control("test.control");
  MonitorSource monitor(MonitorSource::Kind::sinkMonitor, connection_, {},
                        {.reattached = [&] { ++reattached; }});

  monitor.start(system.sink());

  // The owner restarts the microphone when it says its configuration changed, and when the
  // default source changes (the restarted server may add it after the reconnect).
  MicSource mic(connection_, false);
  // Posts the work and returns, so the microphone is not stopped from within its own callback. A
  // failed start is swallowed, because the device may still be missing; a later event tries again.
  auto restart = [&] {
    control.post([&] {
      mic.stopEngine();
      try {
        mic.startEngine();
        ++restarts;
      } catch (const HelperError&) {
      }
    });
  };
  mic.setSink(voice.sink());
  mic.setOnConfigurationChange(restart);
  auto sourceListener = connection_->listen(ServerEvent::defaultSourceChanged, control, restart);
  control.sync([&] { mic.startEngine(); });  // the owner's control path, as every restart

  server().kill();
  server().restart();
  // Waits up to 10 s (200 times 50 ms) for both sources to recover.
  for (int i = 0; i < 200 && (reattached == 0 || restarts == 0); ++i)
    std::this_thread::sleep_for(50ms);
  // Once for the reconnect; again when the restarted server's default sink settles late.
  ASSERT_GE(reattached, 1);
  ASSERT_GE(restarts, 1);
  // New players are needed, as these tones must reach the restarted server.
  auto speakers = play(440);
  auto talker = play(1000, "micsink");
  // Uses the patient helper, since further reattachments can still interrupt the audio.
  EXPECT_GT(heardWithin(system, 440, 10s), 0.3);
  EXPECT_GT(heardWithin(voice, 1000, 10s), 0.3);
  // The listener goes first, so a change of default source no longer queues a restart behind the
  // final stop.
  sourceListener.reset();
  control.sync([&] { mic.stopEngine(); });
}

QH_SOUND_SERVER_TESTS(CaptureSourcesTest);

}  // namespace
}  // namespace qh

namespace qh {
namespace {

// PipeWire always keeps a dummy output, so only PulseAudio can be left without devices.
TEST(CaptureSourcesNoDeviceTest, SourcesFailWithTheDeviceErrors) {
  if (auto missing = test::SoundServer::missingProgram(test::ServerKind::pulseaudio))
    GTEST_SKIP() << *missing << " is not installed";
  auto server = test::SoundServer::start(test::ServerKind::pulseaudio);
  for (const auto& [k, v] : server->clientEnv()) setenv(k.c_str(), v.c_str(), 1);
  // Unloading the remapped source and the null sinks leaves the server without a device to record
  // from or play to.
  server->pactl({"unload-module", "module-remap-source"});
  server->pactl({"unload-module", "module-null-sink"});
  PulseConnection::Options options;
  options.server = server->pulseServer();
  auto connection = PulseConnection::connect(options);

  // Checks both code and message; an exception of another type is not caught here and fails the
  // test.
  auto expectError = [](auto&& call, const std::string& code, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "no error; expected " << message;
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code, code);
      EXPECT_EQ(e.message, message);
    }
  };
  MonitorSource monitor(MonitorSource::Kind::sinkMonitor, connection, {});
  expectError([&] { monitor.start([](const AudioBuffer&) {}); }, "no-output-device",
              "no output device to capture system audio from");
  // Stopping after a failed start must be allowed, as for the microphone at the end.
  monitor.stop();
  // Even the process tap, asked for the whole system, needs an output device and reports the same
  // error.
  MonitorSource tap(MonitorSource::Kind::processTap, connection, {});
  expectError([&] { tap.start([](const AudioBuffer&) {}); }, "no-output-device",
              "no output device to capture system audio from");
  MicSource mic(connection, true);
  expectError([&] { mic.startEngine(); }, "no-input-device", "no default input device");
  mic.stopEngine();
}

}  // namespace
}  // namespace qh
