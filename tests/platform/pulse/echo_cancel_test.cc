// Echo cancellation on the microphone with the captured system audio as the far end, measured
// next to PulseAudio's own module-echo-cancel on the same signal in the same run.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "base/dispatch.h"
#include "capture_core/audio_buffer.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/record_stream.h"
#include "platform/sound/echo_canceller.h"
#include "platform/sound/mic_source.h"
#include "platform/sound/monitor_source.h"
#include "tests/support/sound_server.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

class Recording {
 public:
  AudioSink sink() {
    return [this](const AudioBuffer& b) { add(b); };
  }
  void add(const AudioBuffer& b) {
    auto mono = monoSamples(b);
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.insert(samples_.end(), mono.begin(), mono.end());
  }
  size_t mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
  }
  double rmsBetween(size_t from, size_t to) {
    std::lock_guard<std::mutex> lock(mutex_);
    to = std::min(to, samples_.size());
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(samples_[i]) * samples_[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
  }

 private:
  std::mutex mutex_;
  std::vector<float> samples_;
};

// A voiced, syllable-modulated signal with a gliding pitch: close enough to speech for an
// echo canceller, and reproducible.
std::vector<float> speechLike(double seconds, double f0, unsigned seed, double level) {
  const int rate = 48000;
  std::vector<float> out(static_cast<size_t>(seconds * rate));
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0, 0.02);
  double phase = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    double t = double(i) / rate;
    double pitch = f0 * (1 + 0.15 * std::sin(2 * M_PI * 0.7 * t + seed));
    phase += 2 * M_PI * pitch / rate;
    double voiced = 0;
    for (int h = 1; h <= 12; ++h) voiced += std::sin(h * phase) / h;
    double syllable = 0.5 * (1 + std::sin(2 * M_PI * 3.3 * t + seed));
    out[i] = static_cast<float>(level * (voiced * syllable * syllable * 0.5 + noise(random)));
  }
  return out;
}

double dB(double ratio) { return 20 * std::log10(ratio); }

TEST(EchoCancelTest, CancelsTheSystemAudioFedBackIntoTheMicrophone) {
  using test::ServerKind;
  if (auto missing = test::SoundServer::missingProgram(ServerKind::pulseaudio))
    GTEST_SKIP() << *missing << " is not installed";
  auto server = test::SoundServer::start(ServerKind::pulseaudio);
  for (const auto& [k, v] : server->clientEnv()) setenv(k.c_str(), v.c_str(), 1);
  // PulseAudio's canceller between the virtual microphone and the speakers; the far end is
  // played through its sink. A loopback feeds what the speakers play into the microphone.
  server->pactl({"load-module", "module-echo-cancel", "aec_method=webrtc", "source_master=virtmic",
                 "sink_master=speakers", "source_name=ec_source", "sink_name=ec_sink",
                 // Its gain control would turn the microphone down for every reader.
                 "aec_args=\"analog_gain_control=0 digital_gain_control=0\""});
  server->pactl({"set-source-volume", "virtmic", "100%"});
  server->pactl({"load-module", "module-loopback", "source=speakers.monitor", "sink=micsink",
                 "latency_msec=40"});
  server->setDefaultSource("virtmic");
  server->setDefaultSink("speakers");

  PulseConnection::Options options;
  options.server = server->pulseServer();
  auto connection = PulseConnection::connect(options);

  Recording raw, ours, theirs;
  MicSource plain(connection, false);
  plain.setSink(raw.sink());
  plain.startEngine();
  auto farEnd = std::make_shared<FarEndFeed>();
  MicSource cancelled(connection, true, farEnd);
  cancelled.setSink(ours.sink());
  cancelled.startEngine();
  MonitorSource system(MonitorSource::Kind::sinkMonitor, connection, {});
  system.start([&](const AudioBuffer& b) { farEnd->push(b); });
  SerialQueue queue("test.ec");
  RecordStream::Params params;
  params.device = "ec_source";
  params.rate = 48000;
  params.channels = 1;
  auto reference = RecordStream::open(
      connection, params, queue, [&](const AudioBuffer& b) { theirs.add(b); }, [](auto&) {});

  test::TempDir dir;
  test::writeWav(dir.file("far.wav"), speechLike(14, 140, 1, 0.5));
  test::writeWav(dir.file("near.wav"), speechLike(6, 210, 2, 0.5));

  // Far end only: after the cancellers converged, the echo left over.
  auto far = server->play(dir.file("far.wav"), "ec_sink");
  std::this_thread::sleep_for(6s);
  size_t r0 = raw.mark(), o0 = ours.mark(), t0 = theirs.mark();
  std::this_thread::sleep_for(6s);
  size_t r1 = raw.mark(), o1 = ours.mark(), t1 = theirs.mark();
  far.reset();
  double echo = raw.rmsBetween(r0, r1);
  double erleOurs = dB(echo / std::max(ours.rmsBetween(o0, o1), 1e-9));
  double erleTheirs = dB(echo / std::max(theirs.rmsBetween(t0, t1), 1e-9));

  // Near end only: the talker stays.
  std::this_thread::sleep_for(1s);
  auto near = server->play(dir.file("near.wav"), "micsink");
  std::this_thread::sleep_for(1500ms);
  r0 = raw.mark(), o0 = ours.mark();
  std::this_thread::sleep_for(3s);
  r1 = raw.mark(), o1 = ours.mark();
  double kept = dB(ours.rmsBetween(o0, o1) / std::max(raw.rmsBetween(r0, r1), 1e-9));

  std::printf(
      "echo level %.1f dBFS; ERLE ours %.1f dB, module-echo-cancel %.1f dB; "
      "near-end speech kept at %.1f dB\n",
      dB(echo), erleOurs, erleTheirs, kept);
  RecordProperty("erle_ours_db", std::to_string(erleOurs));
  RecordProperty("erle_module_echo_cancel_db", std::to_string(erleTheirs));
  EXPECT_GT(dB(echo), -30) << "the loopback fed no echo into the microphone";
  // A floor that holds in every build. How ours compares with the module is a measurement over
  // several runs (their spreads overlap: about 38-74 dB against 30-44 in one run each), made by
  // bench/echo_cancel.sh from this test's line above.
  EXPECT_GE(erleOurs, 20.0);
  EXPECT_GT(kept, -6.0);

  reference.reset();
  queue.sync([] {});
  system.stop();
  cancelled.stopEngine();
  plain.stopEngine();
}

}  // namespace
}  // namespace qh
