// `record` end to end: the built helper against private PulseAudio and PipeWire servers, with
// tones played into the virtual microphone and by other processes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "tests/support/helper_run.h"
#include "tests/support/sound_server.h"
#include "tests/support/subprocess.h"

namespace qh::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr double kPi = 3.14159265358979323846;

struct Wav {
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint32_t dataBytes = 0;  // as the header says
  uint64_t fileBytes = 0;
  std::vector<float> left, right;  // from the data actually in the file
};

Wav readWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  Wav w;
  w.fileBytes = bytes.size();
  if (bytes.size() < 44) return w;
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, &bytes[at], 4);
    return v;
  };
  uint16_t ch;
  std::memcpy(&ch, &bytes[22], 2);
  w.channels = ch;
  w.rate = u32(24);
  w.dataBytes = u32(40);
  const size_t frames = (bytes.size() - 44) / 4;
  for (size_t i = 0; i < frames; ++i) {
    int16_t l, r;
    std::memcpy(&l, &bytes[44 + i * 4], 2);
    std::memcpy(&r, &bytes[44 + i * 4 + 2], 2);
    w.left.push_back(l / 32768.0f);
    w.right.push_back(r / 32768.0f);
  }
  return w;
}

// The amplitude of the sinusoid at `freq` in samples [from, to) (one DFT bin).
double toneAmplitude(const std::vector<float>& x, double freq, double rate, size_t from,
                     size_t to) {
  to = std::min(to, x.size());
  if (to <= from) return 0;
  std::complex<double> sum;
  for (size_t n = from; n < to; ++n)
    sum += double(x[n]) * std::polar(1.0, -2 * kPi * freq * n / rate);
  return 2 * std::abs(sum) / double(to - from);
}

// The tone's amplitude in each 100 ms block of [from, to), in the middle: a player that the
// loaded machine starves for a moment leaves a gap in the stream it plays, which is no fault of
// the recording, while a wrong source, gain or channel moves every block.
double medianToneAmplitude(const std::vector<float>& x, double freq, double rate, size_t from,
                           size_t to) {
  const auto block = static_cast<size_t>(rate / 10);
  to = std::min(to, x.size());
  std::vector<double> amplitudes;
  for (size_t at = from; at + block <= to; at += block)
    amplitudes.push_back(toneAmplitude(x, freq, rate, at, at + block));
  if (amplitudes.empty()) return 0;
  std::nth_element(amplitudes.begin(), amplitudes.begin() + amplitudes.size() / 2,
                   amplitudes.end());
  return amplitudes[amplitudes.size() / 2];
}

// Where the tone of `amplitude` begins in x, in seconds: the start of the first 10 ms block
// whose RMS is at least half the tone's; infinity when none is.
double firstSound(const std::vector<float>& x, double rate, double amplitude) {
  const auto block = static_cast<size_t>(rate / 100);
  const double threshold = amplitude / std::sqrt(2.0) / 2;
  for (size_t at = 0; at + block <= x.size(); at += block) {
    double sum = 0;
    for (size_t n = at; n < at + block; ++n) sum += double(x[n]) * x[n];
    if (std::sqrt(sum / double(block)) >= threshold) return double(at) / rate;
  }
  return INFINITY;
}

// Sound from the first 150 ms of the file on: the start of a recording is where a source
// that had not delivered yet would leave its hole.
constexpr double kSoundFrom = 0.15;

class RecordE2E : public SoundServerTest {
 protected:
  void SetUp() override {
    SoundServerTest::SetUp();
    if (IsSkipped()) return;
    writeToneWav(dir_.file("1k.wav"), 1000, 30);
    writeToneWav(dir_.file("440.wav"), 440, 30);
  }

  RunOptions options() {
    RunOptions o = server().helperOptions();
    o.timeout = 60s;
    return o;
  }

  // Starts `record` and waits for "recording" (or the process's end).
  std::unique_ptr<Child> record(std::vector<std::string> extra, const std::string& out) {
    std::vector<std::string> argv = {helperBinary(), "record", "--out", out};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = std::make_unique<Child>(argv, options());
    child->waitForLine("\"state\":\"recording\"", 15s);
    return child;
  }

  // Ends with "stop" and returns the whole event stream; expects exit 0.
  std::vector<Json> stop(Child& child, RunResult* result = nullptr) {
    StoppedRun stopped = stopRecording(child, 20s);
    if (result) *result = stopped.run;
    return stopped.events;
  }

  std::unique_ptr<Child> micTone(const std::string& file) { return server().play(file, "micsink"); }

  // Reads events until a `levels` event carries the wanted levels (within 0.5 dB; an absent
  // one is not looked at), that is until the streams are linked and the tones flow through,
  // at most `timeout`. Returns how many `levels` events came before it.
  std::optional<size_t> waitForLevels(Child& child, std::optional<double> micDb,
                                      std::optional<double> systemDb,
                                      std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t before = 0;
    for (const auto& line : child.lines())
      before += line.find("\"type\":\"levels\"") != std::string::npos;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto line = left.count() > 0 ? child.readLine(left) : std::nullopt;
      if (!line) {
        std::string events;  // what else happened, for the reader of the failure
        for (const auto& l : child.lines())
          if (l.find("\"type\":\"levels\"") == std::string::npos) events += l + "\n";
        ADD_FAILURE() << "the levels did not reach mic " << micDb.value_or(0) << " dB, system "
                      << systemDb.value_or(0) << " dB within " << timeout.count() << " ms\n"
                      << events << child.err();
        return std::nullopt;
      }
      Json event = Json::parse(*line);
      if (event["type"] != "levels") continue;
      auto near = [&](const char* key, std::optional<double> want) {
        return !want || std::abs(event[key].get<double>() - *want) <= 0.5;
      };
      if (near("mic", micDb) && near("system", systemDb)) return before;
      ++before;
    }
  }

  // The 0.5 tone's level, and the microphone's (see micAmplitude).
  static double toneDb() { return 20 * std::log10(0.5 / std::sqrt(2.0)); }
  double micToneDb() { return 20 * std::log10(micAmplitude() / std::sqrt(2.0)); }

  // The 0.5 tone as the virtual microphone passes it on: PipeWire's remap source downmixes the
  // stereo monitor at -3 dB per channel, so the mono sum is sqrt(2) louder than PulseAudio's mean.
  double micAmplitude() {
    return server().kind() == ServerKind::pipewire ? 0.5 * std::sqrt(2.0) : 0.5;
  }

  TempDir dir_;
};

// Checks a finished recording's stream and file against each other.
void expectConsistentResult(const std::vector<Json>& events, const std::string& wavPath,
                            Wav* wavOut = nullptr) {
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), Json::parse(R"({"type":"state","state":"starting"})"));
  EXPECT_EQ(events[1]["type"], "state");
  EXPECT_EQ(events[1]["state"], "recording");
  EXPECT_EQ(events[events.size() - 2], Json::parse(R"({"type":"state","state":"stopped"})"));
  const Json& result = events.back();
  ASSERT_EQ(result["type"], "result");
  EXPECT_EQ(ofType(events, "result").size(), 1u);
  EXPECT_EQ(ofType(events, "state").back()["state"], "stopped");

  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  // nlohmann::json sorts keys; the wire order is checked on the raw line elsewhere.
  EXPECT_EQ(keys.size(), 14u);
  EXPECT_EQ(result["outputPath"], wavPath);
  EXPECT_TRUE(result["video"].is_null());
  EXPECT_EQ(result["startedAt"], events[1]["startedAt"]);

  Wav wav = readWav(wavPath);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.rate, result["sampleRate"].get<uint32_t>());
  EXPECT_EQ(wav.dataBytes, wav.fileBytes - 44);
  EXPECT_EQ(result["frames"].get<uint64_t>(), wav.dataBytes / 4);
  EXPECT_EQ(result["sha256"], sha256Of(wavPath));
  // The clock decides the length: rate x active seconds (wall-clock ms are a close measure).
  const double activeSeconds =
      (result["durationMs"].get<double>() - result["pausedMs"].get<double>()) / 1000;
  EXPECT_NEAR(double(result["frames"].get<uint64_t>()), activeSeconds * wav.rate, 0.02 * wav.rate);
  if (wavOut) *wavOut = std::move(wav);
}

TEST_P(RecordE2E, MicrophoneLeftSystemRightWithLevelsAndAMatchingResult) {
  auto mic = micTone(dir_.file("1k.wav"));
  auto meeting = server().play(dir_.file("440.wav"));
  ASSERT_TRUE(server().waitForSinkInput(meeting->pid(), 5s));
  const std::string out = dir_.file("rec/meeting.wav");  // the folder is made by the helper
  auto child = record({"--rate", "48000"}, out);
  std::this_thread::sleep_for(3s);
  // A recording maps its sound server's libraries and no others: PipeWire's own on PipeWire
  // (not libpulse), libpulse on PulseAudio (not PipeWire's); not video, not calendars, no
  // ICU while every text it meets is ASCII, no resampler while the rates agree, no echo
  // canceller without --aec, and no hash before the file is finished.
  {
    std::ifstream maps("/proc/" + std::to_string(child->pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), {});
    const bool pipewire = GetParam() == ServerKind::pipewire;
    EXPECT_NE(mapped.find(pipewire ? "libpipewire" : "libpulse"), std::string::npos);
    // libpulse maps libdbus; PipeWire's lean client does not load its D-Bus support.
    const std::vector<std::string> otherServer =
        pipewire ? std::vector<std::string>{"libpulse", "quillon-helper-audio.so", "libdbus"}
                 : std::vector<std::string>{"libpipewire", "quillon-helper-pipewire.so"};
    for (const auto& library : otherServer)
      EXPECT_EQ(mapped.find(library), std::string::npos) << library;
    for (const char* library :
         {"libicu", "libsoxr", "libgomp", "libwebrtc", "libqh_webrtc_apm", "libavcodec", "libical",
          "libecal", "libgio", "quillon-helper-video.so", "quillon-helper-calendar.so",
          "libqh_calendar_core", "libnettle", "libqh_sha256"}) {
      EXPECT_EQ(mapped.find(library), std::string::npos) << library;
    }
  }
  auto events = stop(*child);

  Wav wav;
  ASSERT_NO_FATAL_FAILURE(expectConsistentResult(events, out, &wav));
  EXPECT_EQ(events[1]["backend"], "linux-process-tap");
  EXPECT_EQ(events[1]["systemAudioScope"], "system");

  // From the start on, each channel carries its own tone and not the other.
  EXPECT_LT(firstSound(wav.left, 48000, micAmplitude()), kSoundFrom);
  EXPECT_LT(firstSound(wav.right, 48000, 0.5), kSoundFrom);
  const size_t from = 48000 * kSoundFrom, to = wav.left.size() - 4800;
  ASSERT_GT(to, from + 48000);
  EXPECT_NEAR(medianToneAmplitude(wav.left, 1000, 48000, from, to), micAmplitude(), 0.05);
  EXPECT_LT(toneAmplitude(wav.left, 440, 48000, from, to), 0.02);
  EXPECT_NEAR(medianToneAmplitude(wav.right, 440, 48000, from, to), 0.5, 0.05);
  EXPECT_LT(toneAmplitude(wav.right, 1000, 48000, from, to), 0.02);

  // About ten levels a second, with the tones' RMS within 1 dB after the first three: those
  // cover about the first 150 ms, where PipeWire's first fragment may begin with silence.
  auto levels = ofType(events, "levels");
  const double seconds = events.back()["durationMs"].get<double>() / 1000;
  EXPECT_GE(levels.size(), size_t((seconds - 0.5) * 10 * 0.8));
  EXPECT_LE(levels.size(), size_t(seconds * 10 + 2));
  ASSERT_GT(levels.size(), 10u);
  for (size_t i = 3; i < levels.size(); ++i) {
    EXPECT_NEAR(levels[i]["mic"].get<double>(), micToneDb(), 1.0) << i;
    EXPECT_NEAR(levels[i]["system"].get<double>(), toneDb(), 1.0) << i;
  }

  // The raw result line keeps the documented member order.
  const std::string& raw = child->lines().back();
  const char* order[] = {"type",       "outputPath", "backend",        "systemAudioScope",
                         "startedAt",  "endedAt",    "durationMs",     "pausedMs",
                         "sampleRate", "frames",     "underrunFrames", "droppedFrames",
                         "sha256",     "video"};
  size_t at = 0;
  for (const char* k : order) {
    size_t next = raw.find(std::string("\"") + k + "\":", at);
    ASSERT_NE(next, std::string::npos) << k << " in " << raw;
    at = next;
  }
}

// The echo canceller's library is loaded from beside the installed modules when voice
// processing is asked for, and the recording goes on with it.
TEST_P(RecordE2E, VoiceProcessingLoadsTheEchoCanceller) {
  auto mic = micTone(dir_.file("1k.wav"));
  auto meeting = server().play(dir_.file("440.wav"));
  ASSERT_TRUE(server().waitForSinkInput(meeting->pid(), 5s));
  auto child = record({"--aec"}, dir_.file("aec.wav"));
  {
    std::ifstream maps("/proc/" + std::to_string(child->pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), {});
    EXPECT_NE(mapped.find("libqh_webrtc_apm.so"), std::string::npos);
    EXPECT_NE(mapped.find("libwebrtc_audio_processing"), std::string::npos);
  }
  RunResult r;
  auto events = stop(*child, &r);
  EXPECT_EQ(r.err.find("voice processing could not be enabled"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("vp=true"), std::string::npos) << r.err;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "result");
}

// Recordings started one after the other while both sources already sound, through players
// with paplay's default buffering (2 s, which lets a PulseAudio sink render that far ahead of
// a new monitor stream): every one carries both tones from its first 150 ms, nothing padded.
TEST_P(RecordE2E, SourcesAlreadySoundingAreInTheFileFromItsStart) {
  auto mic = micTone(dir_.file("1k.wav"));
  auto meeting = server().play(dir_.file("440.wav"));
  ASSERT_TRUE(server().waitForSinkInput(meeting->pid(), 5s));
  std::this_thread::sleep_for(1s);  // both players' buffers are full
  for (int i = 0; i < 4; ++i) {
    const int rate = i % 2 ? 48000 : 16000;
    SCOPED_TRACE("recording " + std::to_string(i) + " at " + std::to_string(rate));
    const std::string out = dir_.file("again" + std::to_string(i) + ".wav");
    auto child = record({"--rate", std::to_string(rate)}, out);
    if (i == 0) {
      // The 48 kHz sources are resampled by libsoxr, whose OpenMP dependency is met by the
      // one-thread stand-in beside it, never by the real runtime.
      std::ifstream maps("/proc/" + std::to_string(child->pid()) + "/maps");
      const std::string mapped((std::istreambuf_iterator<char>(maps)), {});
      EXPECT_NE(mapped.find("libsoxr"), std::string::npos);
      EXPECT_NE(mapped.find("/libgomp.so.1\n"), std::string::npos);
      EXPECT_EQ(mapped.find("libgomp.so.1.0"), std::string::npos);
    }
    std::this_thread::sleep_for(700ms);
    auto events = stop(*child);
    Wav wav;
    ASSERT_NO_FATAL_FAILURE(expectConsistentResult(events, out, &wav));
    EXPECT_LT(firstSound(wav.left, rate, micAmplitude()), kSoundFrom) << child->err();
    EXPECT_LT(firstSound(wav.right, rate, 0.5), kSoundFrom) << child->err();
    EXPECT_EQ(events.back()["underrunFrames"], Json::parse(R"({"mic":0,"system":0})"));
  }
  // A signal while the start still waits for the sources stops the recording once it runs.
  const std::string out = dir_.file("signalled.wav");
  Child child({helperBinary(), "record", "--out", out}, options());
  ASSERT_TRUE(child.waitForLine("\"state\":\"starting\"", 15s));
  child.signal(SIGTERM);
  auto r = child.wait(20s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  expectConsistentResult(parseLines(child.lines()), out);
}

TEST_P(RecordE2E, EveryWayToStopEndsWithOneResult) {
  struct Way {
    const char* name;
    std::function<void(Child&)> act;
  };
  const Way ways[] = {
      {"stop", [](Child& c) { c.write("{\"cmd\":\"stop\"}\n{\"cmd\":\"eof\"}\n"); }},
      {"end of input", [](Child& c) { c.closeStdin(); }},
      {"eof command", [](Child& c) { c.write("{\"cmd\":\"eof\"}\n"); }},
      {"SIGINT", [](Child& c) { c.signal(SIGINT); }},
      {"SIGTERM",
       [](Child& c) {
         c.signal(SIGTERM);
         c.signal(SIGTERM);
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string out = dir_.file(std::string(way.name) + ".wav");
    auto child = record({}, out);
    std::this_thread::sleep_for(700ms);
    way.act(*child);
    auto r = child->wait(20s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto events = parseLines(child->lines());
    EXPECT_EQ(ofType(events, "result").size(), 1u);
    size_t stopped = 0;
    for (const auto& e : ofType(events, "state")) stopped += e["state"] == "stopped";
    EXPECT_EQ(stopped, 1u);
    expectConsistentResult(events, out);
  }
}

TEST_P(RecordE2E, PauseLeavesOutWhatWasPlayedMeanwhile) {
  const std::string out = dir_.file("paused.wav");
  auto child = record({}, out);
  std::this_thread::sleep_for(1s);
  const auto pauseSent = std::chrono::steady_clock::now();
  child->write("{\"cmd\":\"pause\"}\n");
  ASSERT_TRUE(child->waitForLine("\"state\":\"paused\"", 5s));
  const auto pausedSeen = std::chrono::steady_clock::now();
  {
    auto tone = micTone(dir_.file("1k.wav"));  // only while paused
    std::this_thread::sleep_for(1500ms);
  }
  std::this_thread::sleep_for(200ms);  // the tone has left the server's buffers
  const auto resumeSent = std::chrono::steady_clock::now();
  child->write("{\"cmd\":\"resume\"}\n");
  ASSERT_TRUE(child->waitForLine("\"state\":\"recording\"", 5s));
  const auto resumedSeen = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  auto events = stop(*child);

  Wav wav;
  ASSERT_NO_FATAL_FAILURE(expectConsistentResult(events, out, &wav));
  // The pause began between sending "pause" and reading "paused", and ended between sending
  // "resume" and reading "recording" again (a millisecond either way for the rounding).
  auto ms = [](auto d) {
    return double(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  const double pausedMs = events.back()["pausedMs"].get<double>();
  EXPECT_GE(pausedMs, ms(resumeSent - pausedSeen) - 1);
  EXPECT_LE(pausedMs, ms(resumedSeen - pauseSent) + 1);
  EXPECT_LT(toneAmplitude(wav.left, 1000, 16000, 0, wav.left.size()), 0.01);
  auto states = ofType(events, "state");
  ASSERT_EQ(states.size(), 5u);  // starting, recording, paused, recording, stopped
  EXPECT_EQ(states[3], states[1]);
}

TEST_P(RecordE2E, CaptureTargetHearsOnlyTheChosenProcess) {
  auto wanted = server().play(dir_.file("440.wav"), "", {"--property=application.id=vendor.meet"});
  auto other = server().play(dir_.file("1k.wav"));
  ASSERT_TRUE(server().waitForSinkInput(wanted->pid(), 5s));
  ASSERT_TRUE(server().waitForSinkInput(other->pid(), 5s));
  const std::vector<std::vector<std::string>> targets = {
      {"--capture-pid", std::to_string(wanted->pid())}, {"--capture-app", "vendor.meet"}};
  for (const auto& target : targets) {
    SCOPED_TRACE(target[0]);
    const std::string out = dir_.file("target.wav");
    auto child = record(target, out);
    std::this_thread::sleep_for(2s);
    auto events = stop(*child);
    Wav wav;
    ASSERT_NO_FATAL_FAILURE(expectConsistentResult(events, out, &wav));
    EXPECT_EQ(events[1]["systemAudioScope"], "process");
    EXPECT_LT(firstSound(wav.right, 16000, 0.5), kSoundFrom);
    const size_t from = 16000 * kSoundFrom;
    ASSERT_GT(wav.right.size(), from + 16000);
    EXPECT_NE(child->err().find("system audio scope: process (1 process object(s) match the "
                                "capture target)"),
              std::string::npos)
        << child->err();
    EXPECT_NEAR(medianToneAmplitude(wav.right, 440, 16000, from, wav.right.size() - 1600), 0.5,
                0.05);
    EXPECT_LT(toneAmplitude(wav.right, 1000, 16000, from, wav.right.size() - 1600), 0.02);
  }
}

TEST_P(RecordE2E, BackendOptionPicksTheSource) {
  auto meeting = server().play(dir_.file("440.wav"));
  ASSERT_TRUE(server().waitForSinkInput(meeting->pid(), 5s));
  struct Case {
    std::vector<std::string> args;
    const char* backend;
    const char* scopeLine;
  };
  const Case cases[] = {
      {{"--backend", "sck"},
       "linux-sink-monitor",
       "system audio scope: system (no capture target given)"},
      {{"--backend", "sck", "--capture-pid", std::to_string(meeting->pid())},
       "linux-sink-monitor",
       "system audio scope: system (the sink monitor cannot target a process)"},
      {{"--backend", "tap"},
       "linux-process-tap",
       "system audio scope: system (no capture target given)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const std::string out = dir_.file("backend.wav");
    auto child = record(c.args, out);
    std::this_thread::sleep_for(2s);
    auto events = stop(*child);
    Wav wav;
    ASSERT_NO_FATAL_FAILURE(expectConsistentResult(events, out, &wav));
    EXPECT_LT(firstSound(wav.right, 16000, 0.5), kSoundFrom);
    const size_t from = 16000 * kSoundFrom;
    ASSERT_GT(wav.right.size(), from + 16000);
    EXPECT_EQ(events[1]["backend"], c.backend);
    EXPECT_EQ(events.back()["backend"], c.backend);
    EXPECT_EQ(events[1]["systemAudioScope"], "system");
    EXPECT_NE(child->err().find(c.scopeLine), std::string::npos) << child->err();
    EXPECT_NEAR(medianToneAmplitude(wav.right, 440, 16000, from, wav.right.size() - 1600), 0.5,
                0.05);
  }
}

TEST_P(RecordE2E, DefaultDeviceChangesAreReportedAndBothChannelsGoOn) {
  server().addSink("speakers2");
  server().addSink("micsink2");
  server().addVirtualMic("virtmic2", "micsink2");
  // WirePlumber may have moved the defaults to the new devices: start from the old ones.
  server().setDefaultSink("speakers");
  server().setDefaultSource("virtmic");
  const std::string out = dir_.file("devices.wav");
  auto child = record({}, out);
  std::this_thread::sleep_for(1s);

  server().setDefaultSink("speakers2");
  ASSERT_TRUE(child->waitForLine("\"which\":\"output\"", 10s)) << child->err();
  server().setDefaultSource("virtmic2");
  ASSERT_TRUE(child->waitForLine("\"which\":\"microphone\"", 10s)) << child->err();
  std::this_thread::sleep_for(1s);
  // After the changes, the new devices are what gets recorded.
  auto mic = server().play(dir_.file("1k.wav"), "micsink2");
  auto meeting = server().play(dir_.file("440.wav"), "speakers2");
  ASSERT_TRUE(waitForLevels(*child, micToneDb(), toneDb()));
  std::this_thread::sleep_for(1500ms);
  auto events = stop(*child);

  Wav wav;
  ASSERT_NO_FATAL_FAILURE(expectConsistentResult(events, out, &wav));
  EXPECT_NE(child->err().find("microphone re-attached"), std::string::npos) << child->err();
  const size_t tail = wav.left.size() - 16000;  // the last second
  EXPECT_NEAR(medianToneAmplitude(wav.left, 1000, 16000, tail - 4800, tail + 11200), micAmplitude(),
              0.07);
  EXPECT_NEAR(medianToneAmplitude(wav.right, 440, 16000, tail - 4800, tail + 11200), 0.5, 0.07);
  EXPECT_TRUE(ofType(events, "error").empty());
}

TEST_P(RecordE2E, ASoundServerRestartLeavesTheRecordingRunning) {
  const std::string out = dir_.file("restart.wav");
  auto child = record({}, out);
  std::this_thread::sleep_for(1s);
  server().kill();
  std::this_thread::sleep_for(500ms);
  server().restart();
  auto mic = micTone(dir_.file("1k.wav"));
  auto meeting = server().play(dir_.file("440.wav"));
  // The helper retries the connection every 2 s at most and restarts the microphone 300 ms
  // after the server is back; a loaded machine adds its own start-up time on top.
  ASSERT_TRUE(waitForLevels(*child, micToneDb(), toneDb(), 30s));
  std::this_thread::sleep_for(1500ms);
  auto events = stop(*child);

  Wav wav;
  ASSERT_NO_FATAL_FAILURE(expectConsistentResult(events, out, &wav));
  const size_t n = wav.left.size();
  EXPECT_NEAR(medianToneAmplitude(wav.left, 1000, 16000, n - 16000, n - 1600), micAmplitude(), 0.07)
      << child->err();
  EXPECT_NEAR(medianToneAmplitude(wav.right, 440, 16000, n - 16000, n - 1600), 0.5, 0.07)
      << child->err();
}

TEST_P(RecordE2E, AnOutputFolderThatCannotBeMadeIsAnIoError) {
  {
    auto r = run({helperBinary(), "record", "--out", "/proc/nope/a.wav"}, options());
    EXPECT_EQ(r.exitCode, 1);
    auto events = parseLines([&] {
      std::vector<std::string> lines;
      std::istringstream in(r.out);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      return lines;
    }());
    ASSERT_EQ(events.size(), 2u) << r.out;
    EXPECT_EQ(events[1]["code"], "io-error");
    EXPECT_EQ(events[1]["message"].get<std::string>().rfind("cannot create output file: ", 0), 0u)
        << events[1];
    EXPECT_EQ(events[1]["fatal"], true);
  }
}

// Cases that need one server only: a server left without any source (PipeWire's pulse server
// still lists one once these modules are gone), and what a host may do wrong.
class RecordE2EPulseAudio : public RecordE2E {};

TEST_P(RecordE2EPulseAudio, AServerWithoutAnySourceGivesNoInputDevice) {
  // Without the virtual microphone and the sinks (whose monitors would stand in) the server
  // has no source at all.
  for (const char* module : {"module-remap-source", "module-null-sink"})
    server().pactl({"unload-module", module});
  bool noSources = false;
  for (int i = 0; i < 50 && !noSources; ++i) {
    auto r = run({"pactl", "list", "short", "sources"}, options());
    noSources = r.exitCode == 0 && r.out.empty();
    if (!noSources) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(noSources) << "the server still lists a source";
  auto r = run({helperBinary(), "record", "--out", dir_.file("x.wav")}, options());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find(R"({"type":"error","code":"no-input-device","message":"no default )"
                       R"(input device","fatal":true})"),
            std::string::npos)
      << r.out << r.err;
}

// A desktop whose audio PulseAudio manages, with PipeWire and WirePlumber beside it for screen
// sharing: PULSE_SERVER unset and PipeWire's socket there. The recording speaks to PulseAudio
// and never loads PipeWire's library to ask.
TEST_P(RecordE2EPulseAudio, APipeWireBesideARunningPulseAudioIsNotAsked) {
  if (auto missing = ScreenSharingPipeWire::missingProgram())
    GTEST_SKIP() << *missing << " is not installed";
  ScreenSharingPipeWire pipewire;
  pipewire.startSessionManager();
  auto mic = micTone(dir_.file("1k.wav"));
  auto meeting = server().play(dir_.file("440.wav"));
  ASSERT_TRUE(server().waitForSinkInput(meeting->pid(), 5s));

  RunOptions desktop = options();
  desktop.env.erase("PULSE_SERVER");
  desktop.unsetEnv.push_back("PULSE_SERVER");
  std::erase(desktop.unsetEnv, std::string("PULSE_RUNTIME_PATH"));
  desktop.env["PULSE_RUNTIME_PATH"] = server().dir() + "/run";  // its socket and pid file
  desktop.env["PIPEWIRE_REMOTE"] = pipewire.socket();
  const std::string out = dir_.file("desktop.wav");
  Child child({helperBinary(), "record", "--out", out, "--rate", "48000"}, desktop);
  ASSERT_TRUE(child.waitForLine("\"state\":\"recording\"", 15s)) << child.err();
  {
    std::ifstream maps("/proc/" + std::to_string(child.pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), {});
    EXPECT_NE(mapped.find("libpulse"), std::string::npos);
    for (const char* library : {"libpipewire", "quillon-helper-pipewire.so"})
      EXPECT_EQ(mapped.find(library), std::string::npos) << library;
  }
  std::this_thread::sleep_for(1s);
  auto events = stop(child);
  Wav wav;
  ASSERT_NO_FATAL_FAILURE(expectConsistentResult(events, out, &wav));
  EXPECT_LT(firstSound(wav.left, 48000, micAmplitude()), kSoundFrom) << child.err();
  EXPECT_LT(firstSound(wav.right, 48000, 0.5), kSoundFrom) << child.err();
  EXPECT_NE(child.err().find("sound server: PulseAudio protocol (PulseAudio runs, pid "),
            std::string::npos)
      << child.err();
}

// The largest resident size the process has had so far, in KiB.
long peakMemoryKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_P(RecordE2EPulseAudio, AHostThatNeverReadsStandardErrorCanStillStopTheRecording) {
  // Every bad line is one diagnostic: together far more than the pipe of standard error holds.
  std::string badLines;
  for (int i = 0; i < 20000; ++i) badLines += "x\n";
  RunOptions o = options();
  o.stderrUnreadUntilExit = true;
  {
    SCOPED_TRACE("the host reads standard error again later");
    const std::string out = dir_.file("later.wav");
    Child child({helperBinary(), "record", "--out", out}, o);
    ASSERT_TRUE(child.waitForLine("\"state\":\"recording\"", 15s));
    child.write(badLines + "{\"cmd\":\"pause\"}\n");
    ASSERT_TRUE(child.waitForLine("\"state\":\"paused\"", 15s)) << "commands are not read";
    child.startReadingStderr();
    EXPECT_TRUE(
        child.waitForStderr(" diagnostic line(s) dropped while standard error was full\n", 15s))
        << child.err().substr(0, 2000);
    child.write("{\"cmd\":\"stop\"}\n");
    auto r = child.wait(20s);
    EXPECT_EQ(r.exitCode, 0);
    expectConsistentResult(parseLines(child.lines()), out);
  }
  {
    SCOPED_TRACE("the host never reads standard error");
    const std::string out = dir_.file("never.wav");
    Child child({helperBinary(), "record", "--out", out}, o);
    ASSERT_TRUE(child.waitForLine("\"state\":\"recording\"", 15s));
    child.write(badLines + "{\"cmd\":\"stop\"}\n");
    auto r = child.wait(20s);
    EXPECT_EQ(r.exitCode, 0);
    expectConsistentResult(parseLines(child.lines()), out);
  }
}

TEST_P(RecordE2EPulseAudio, AnEndlessStdinLineIsDiscardedAsItArrivesWithMemoryBounded) {
  const std::string out = dir_.file("long-line.wav");
  auto child = record({}, out);
  ASSERT_TRUE(child->waitForLine("\"type\":\"levels\"", 10s));
  const long before = peakMemoryKb(child->pid());
  ASSERT_GT(before, 0);
  const std::string chunk(1 << 20, ' ');
  for (int i = 0; i < 64; ++i) child->write(chunk);
  child->write("\n{\"cmd\":\"pause\"}\n");
  ASSERT_TRUE(child->waitForLine("\"state\":\"paused\"", 30s));
  const long grown = peakMemoryKb(child->pid()) - before;
  EXPECT_LT(grown, 16 * 1024) << "KiB more at the peak after a 64 MiB line";
  RunResult r;
  auto events = stop(*child, &r);
  expectConsistentResult(events, out);
  EXPECT_EQ(occurrences(r.err, "ignoring stdin line longer than 64 KiB\n"), 1u) << r.err;
  EXPECT_EQ(occurrences(r.err, "ignoring unparseable stdin line"), 0u) << r.err;
}

// Each pause and resume gives a state line. A host that sends them far faster than it reads
// them is held back on its standard input, so that the lines do not pile up in the helper, and
// gets every one of them.
TEST_P(RecordE2EPulseAudio, AHostFloodingCommandsIsHeldBackAndGetsEveryStateLine) {
  const std::string out = dir_.file("flood.wav");
  auto child = record({}, out);
  constexpr int kPairs = 5000;
  std::string commands;
  for (int i = 0; i < kPairs; ++i) commands += "{\"cmd\":\"pause\"}\n{\"cmd\":\"resume\"}\n";
  // About half of this fills both pipes and the helper's own room for lines.
  std::promise<void> written;
  std::thread host([&] {
    child->write(commands + "{\"cmd\":\"stop\"}\n");
    written.set_value();
  });
  // Nothing is read meanwhile: a helper that took every command would be done at once.
  const bool tookAll = written.get_future().wait_for(3s) == std::future_status::ready;
  EXPECT_FALSE(tookAll) << "every command was read while no line was";
  const bool ended = child->waitForLine("\"type\":\"result\"", 120s).has_value();
  host.join();
  ASSERT_TRUE(ended);
  size_t paused = 0, recording = 0;
  for (const std::string& line : child->lines()) {
    if (line.find("\"state\":\"paused\"") != std::string::npos) ++paused;
    if (line.find("\"state\":\"recording\"") != std::string::npos) ++recording;
  }
  EXPECT_EQ(paused, static_cast<size_t>(kPairs));
  EXPECT_EQ(recording, static_cast<size_t>(kPairs) + 1);
  auto r = child->wait(20s);
  EXPECT_EQ(r.exitCode, 0) << r.err.substr(0, 2000);
  expectConsistentResult(parseLines(child->lines()), out);
}

// A video target without a video file records the audio only, and says so.
TEST_P(RecordE2EPulseAudio, AVideoTargetWithoutAVideoFileIsNamedAsIgnored) {
  const std::string out = dir_.file("no-video.wav");
  auto child = record({"--video-target", "screen"}, out);
  RunResult r;
  auto events = stop(*child, &r);
  expectConsistentResult(events, out);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back()["video"].is_null());
  EXPECT_EQ(occurrences(r.err, "[quillon-helper] ignoring --video-target without --video-out\n"),
            1u)
      << r.err;
}

TEST_P(RecordE2EPulseAudio, AnOutputThatIsNoRegularFileIsRefusedAtOnce) {
  const std::string fifo = dir_.file("fifo.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    const auto begin = std::chrono::steady_clock::now();
    // Standard input stays open: a helper that started recording would go on until stopped.
    Child child({helperBinary(), "record", "--out", path}, options());
    auto r = child.wait(15s);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    auto events = parseLines(child.lines());
    ASSERT_EQ(events.size(), 2u) << r.out;
    EXPECT_EQ(events[1],
              (Json{{"type", "error"},
                    {"code", "io-error"},
                    {"message", "cannot create output file: " + path + ": not a regular file"},
                    {"fatal", true}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, RecordE2EPulseAudio, ::testing::Values(ServerKind::pulseaudio),
                         serverKindName);

class RecordE2EPipeWire : public RecordE2E {};

// PipeWire runs its graph at the shortest latency a stream asks for, and a server process that
// misses one such cycle on a loaded machine loses its audio. The recording's streams leave the
// server its longest default cycle (2048 frames at 48 kHz).
TEST_P(RecordE2EPipeWire, TheRecordStreamsKeepTheServersLongestCycle) {
  auto child = record({"--rate", "48000"}, dir_.file("cycle.wav"));
  // The recording's nodes, as PipeWire itself lists them.
  auto dump = run({"pw-dump"}, server().helperOptions());
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  std::vector<double> latencies;
  for (const auto& object : Json::parse(dump.out)) {
    if (object.value("type", "") != "PipeWire:Interface:Node") continue;
    const Json props = object["info"].value("props", Json::object());
    if (props.value("application.name", "") != "quillon-helper") continue;
    const std::string latency = props.value("node.latency", "");
    unsigned frames = 0, rate = 0;
    ASSERT_EQ(std::sscanf(latency.c_str(), "%u/%u", &frames, &rate), 2) << props.dump();
    latencies.push_back(double(frames) / rate);
  }
  EXPECT_EQ(latencies.size(), 2u) << "the microphone and the system audio\n" << dump.out;
  for (double seconds : latencies) EXPECT_GE(seconds, 2048.0 / 48000);
  stop(*child);
}

INSTANTIATE_TEST_SUITE_P(Servers, RecordE2EPipeWire, ::testing::Values(ServerKind::pipewire),
                         serverKindName);

TEST(RecordE2ENoServer, NoSoundServerIsAClearFatalErrorAtOnce) {
  TempDir dir;
  RunOptions o;
  o.env = {{"PULSE_SERVER", "unix:" + dir.file("nothing-here")},
           {"PULSE_CLIENTCONFIG", dir.file("client.conf")}};
  std::ofstream(dir.file("client.conf")) << "autospawn = no\n";
  o.unsetEnv = {"PULSE_RUNTIME_PATH", "PIPEWIRE_REMOTE"};
  o.timeout = 20s;
  auto begin = std::chrono::steady_clock::now();
  auto r = run({helperBinary(), "record", "--out", dir.file("a.wav")}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  auto last = Json::parse(r.out.substr(nl + 1));
  EXPECT_EQ(last["type"], "error");
  EXPECT_EQ(last["fatal"], true);
  EXPECT_NE(last["message"].get<std::string>().find("pa_context_connect"), std::string::npos)
      << last;
}

TEST_P(RecordE2E, AFullDiskEndsWithWriteFailedAndAConsistentFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string mnt = dir_.file("small");
  std::filesystem::create_directories(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=200k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};

  auto mic = micTone(dir_.file("1k.wav"));
  const std::string out = mnt + "/full.wav";
  std::vector<std::string> argv = {helperBinary(), "record", "--out", out, "--rate", "48000"};
  Child child(argv, options());
  auto r = child.wait(20s);  // 200 kB hold about one second at 48 kHz
  EXPECT_EQ(r.exitCode, 1) << r.err;
  auto events = parseLines(child.lines());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["code"], "io-error");
  EXPECT_EQ(events.back()["message"].get<std::string>().rfind("write failed: ", 0), 0u)
      << events.back();
  EXPECT_TRUE(ofType(events, "result").empty());
  // The header counts the whole frames that reached the disk, and the failed append's partial
  // bytes were cut off: the file is exactly header plus data.
  Wav wav = readWav(out);
  EXPECT_GT(wav.dataBytes, 0u);
  EXPECT_EQ(wav.dataBytes % 4, 0u);
  EXPECT_EQ(wav.fileBytes, 44u + wav.dataBytes);
  EXPECT_GT(wav.dataBytes, 150000u);  // nearly the whole disk: nothing was lost before the end
}

QH_SOUND_SERVER_TESTS(RecordE2E);

}  // namespace
}  // namespace qh::test
