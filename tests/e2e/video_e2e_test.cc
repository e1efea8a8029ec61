// `record --video-out` end to end: the built helper against a private Xvfb and PulseAudio, the
// meeting window painted by a separate client process, the MP4 checked with ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "capture_core/mp4_defragment.h"
#include "tests/support/helper_run.h"
#include "tests/support/sound_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/video_checks.h"
#include "tests/support/x_paint_client.h"
#include "tests/support/x_test_client.h"
#include "tests/support/xvfb.h"

namespace qh::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Must equal the "48000" that record() passes to --rate. Sample counts and times below derive from
// it: kRate / 1000 is 48 samples, or 1 ms.
constexpr int kRate = 48000;

// A file that cannot be opened gives an empty string, not an error. Callers of decodeFrame notice
// that through their size assertion.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One decoded picture as RGB bytes.
struct Frame {
  // The size the caller asked for, not one read from the video.
  int64_t width = 0, height = 0;
  std::string rgb;
  // Returns 0xRRGGBB. Rows are packed without padding, three bytes per pixel: in a 640-wide
  // picture (320, 180) starts at byte (180 * 640 + 320) * 3 = 346560. The uint8_t casts keep a
  // negative char from spreading its sign over the other channels. There is no bounds check, so
  // assert rgb.size() == width * height * 3 first.
  uint32_t at(int64_t x, int64_t y) const {
    const size_t i = static_cast<size_t>((y * width + x) * 3);
    return (uint32_t(uint8_t(rgb[i])) << 16) | (uint32_t(uint8_t(rgb[i + 1])) << 8) |
           uint8_t(rgb[i + 2]);
  }
};
// Decodes the picture at `seconds` to a temporary raw file beside the video. Nothing is scaled and
// ffmpeg's exit status is not looked at: a seek past the end, a failed decode or a video of
// another size shows up as a wrong rgb.size(), which the caller has to assert.
Frame decodeFrame(const std::string& path, double seconds, int64_t width, int64_t height) {
  const std::string raw = path + ".rgb";
  run({"ffmpeg", "-v", "error", "-y", "-ss", std::to_string(seconds), "-i", path, "-frames:v", "1",
       "-f", "rawvideo", "-pix_fmt", "rgb24", raw},
      {.timeout = 60s});
  Frame f{width, height, readFile(raw)};
  std::filesystem::remove(raw);
  return f;
}

// Each channel within `tolerance` (H.264 and the colour conversions are not exact).
bool near(uint32_t got, uint32_t want, int tolerance = 24) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(int((got >> shift) & 0xFF) - int((want >> shift) & 0xFF)) > tolerance) {
      return false;
    }
  }
  return true;
}

class VideoE2E : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and the test body is then not run, so no test sees the null
  // pointers left by an early return. The paint client comes last because it needs the display
  // that Xvfb provides.
  void SetUp() override {
    for (const char* program : {"Xvfb", "ffprobe", "ffmpeg", "sha256sum"}) {
      if (!haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    }
    if (auto missing = SoundServer::missingProgram(ServerKind::pulseaudio)) {
      GTEST_SKIP() << *missing << " is not installed";
    }
    server_ = SoundServer::start(ServerKind::pulseaudio);
    xvfb_ = Xvfb::start();
    paint_ = std::make_unique<PaintClient>(xvfb_->display());
  }

  RunOptions options() {
    RunOptions o = server_->clientOptions();
    o.env["DISPLAY"] = xvfb_->display();
    // Keeps a Wayland session of the developer's desktop out of the helper's environment; only the
    // private X display is left.
    o.unsetEnv = {"WAYLAND_DISPLAY"};
    o.timeout = 120s;
    return o;
  }

  // Starts `record` with video and waits for the audio's "recording" state.
  std::unique_ptr<Child> record(const std::string& target, std::vector<std::string> extra = {},
                                RunOptions o = {}) {
    if (o.env.empty()) o = options();
    std::vector<std::string> argv = {helperBinary(),   "record", "--out",       wav(),
                                     "--rate",         "48000",  "--video-out", mp4(),
                                     "--video-target", target};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return startRecording(argv, o);
  }

  std::vector<Json> stop(Child& child) {
    StoppedRun stopped = stopRecording(child, 90s);
    err_ = stopped.run.err;
    return stopped.events;
  }

  std::string wav() const { return dir_.file("call.wav"); }
  std::string mp4() const { return dir_.file("video/call.mp4"); }

  // The checks every finished MP4 must pass, and the WAV as long as the result says within one
  // frame; returns the result's video object.
  Json expectPlayableMp4(const std::vector<Json>& events, int64_t fps) {
    // The qualified name is needed: this member hides the free function of the same name. The
    // result must be the last event.
    const Json video = qh::test::expectPlayableMp4(events.back(), mp4(), fps, kRate, err_);
    if (!video.is_object()) return video;
    const WavMix w = readWavMix(wav());
    // One frame is the allowance: 33.3 ms at 30 fps, 66.7 ms at 15 fps.
    EXPECT_NEAR(double(w.frames()) * 1000 / kRate, video["durationMs"].get<double>(),
                1000.0 / double(fps));
    return video;
  }

  // Presentation times of every video frame.
  std::vector<double> frameTimes() const { return videoFrameTimes(mp4()); }

  // Members are destroyed in reverse order, so the paint client goes before its display, and the
  // folder goes last, after everything that may still use it.
  TempDir dir_;
  std::unique_ptr<SoundServer> server_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<PaintClient> paint_;
  // The helper's stderr, set by stop().
  std::string err_;
};

TEST_F(VideoE2E, WindowRecordingIsAPlayableMp4WithTheWavsAudio) {
  writeChordWav(dir_.file("chord.wav"), 30, kRate);
  auto mic = server_->play(dir_.file("chord.wav"), "micsink");
  paint_->window("meeting", 0, 0, 640, 360, 0x3060C0);
  paint_->animate("meeting", true);
  auto child = record(std::to_string(paint_->pid()), {"--video-fps", "30"});
  ASSERT_TRUE(child->waitForLine("\"type\":\"video\"", 10s));
  std::this_thread::sleep_for(2s);
  child->write("{\"cmd\":\"pause\"}\n");
  ASSERT_TRUE(child->waitForLine("\"state\":\"paused\"", 5s));
  std::this_thread::sleep_for(1s);
  child->write("{\"cmd\":\"resume\"}\n");
  std::this_thread::sleep_for(3s);
  auto events = stop(*child);

  const auto video = ofType(events, "video");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(
      video[0],
      Json::parse(
          R"({"type":"video","state":"recording","target":"window","width":640,"height":360})"));
  const Json result = expectPlayableMp4(events, 30);
  ASSERT_TRUE(result.is_object());
  EXPECT_GT(events.back()["pausedMs"].get<int64_t>(), 900);

  // No gap for the pause: pictures keep coming throughout. The pause lasts a second; half of
  // that is the bound, so a slow machine's late picture is not mistaken for the gap.
  // Five seconds are recorded; a slow machine (two cores under TSan) encodes fewer than 30
  // pictures a second, so the bound asks for 12: the gaps are what shows a pause's hole.
  const auto times = frameTimes();
  ASSERT_GT(times.size(), 60u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i] - times[i - 1], 0.5) << i;

  // The sound is the WAV's mono mix, on the same timeline, over at least four seconds and up to
  // half a second before the WAV's end.
  const WavMix w = readWavMix(wav());
  const auto audio = decodeMp4Audio(mp4());
  ASSERT_GT(w.frames(), size_t(4 * kRate));
  ASSERT_GT(audio.size(), size_t(4 * kRate));
  const auto [correlation, lag] =
      bestCorrelation(w.mono, audio, kRate, w.frames() - kRate / 2, kRate / 50);
  EXPECT_GT(correlation, 0.95);
  EXPECT_LE(std::abs(lag), kRate / 1000) << "lag " << lag << " samples";
}

TEST_F(VideoE2E, ACoveredWindowIsRecordedWhole) {
  paint_->window("meeting", 0, 0, 640, 360, 0xD02020);
  // A second client is a second process, so its window does not belong to the recorded pid.
  PaintClient other(xvfb_->display());
  other.window("cover", 160, 90, 320, 180, 0x20D020);  // over the middle of it
  auto child = record(std::to_string(paint_->pid()));
  ASSERT_TRUE(child->waitForLine("\"type\":\"video\"", 10s));
  std::this_thread::sleep_for(3s);
  auto events = stop(*child);
  // No --video-fps was given, so 15 is the helper's default rate.
  ASSERT_TRUE(expectPlayableMp4(events, 15).is_object());
  const Frame f = decodeFrame(mp4(), 1.5, 640, 360);
  ASSERT_EQ(f.rgb.size(), size_t(640 * 360 * 3));
  // The cover spans x 160 to 479 and y 90 to 269, so the first three points lie under it and the
  // last two outside. Green showing through would miss by 176 in the red channel.
  for (auto [x, y] : {std::pair{320, 180}, {200, 120}, {440, 240}, {20, 20}, {620, 340}}) {
    EXPECT_TRUE(near(f.at(x, y), 0xD02020)) << x << "," << y << ": " << std::hex << f.at(x, y);
  }
}

TEST_F(VideoE2E, AScreenRecordingLeavesOutTheParentsWindows) {
  XTestClient own(xvfb_->display());
  // The window carries this test process's pid, and this process starts the helper, which makes it
  // the parent's window.
  own.createWindow({.pid = static_cast<int32_t>(getpid()),
                    .x = 100,
                    .y = 100,
                    .width = 300,
                    .height = 200,
                    .background = 0xD02020});
  paint_->window("meeting", 700, 300, 400, 300, 0x2040D0);
  auto child = record("screen");
  ASSERT_TRUE(child->waitForLine("\"type\":\"video\"", 10s));
  std::this_thread::sleep_for(3s);
  auto events = stop(*child);
  const auto video = ofType(events, "video");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(
      video[0],
      Json::parse(
          R"({"type":"video","state":"recording","target":"screen","width":1280,"height":800})"));
  ASSERT_TRUE(expectPlayableMp4(events, 15).is_object());
  const Frame f = decodeFrame(mp4(), 1.5, 1280, 800);
  ASSERT_EQ(f.rgb.size(), size_t(1280 * 800 * 3));
  // Inside the other process's window (x 700 to 1099, y 300 to 599), which proves that the capture
  // does show windows and is not just black.
  EXPECT_TRUE(near(f.at(900, 450), 0x2040D0)) << std::hex << f.at(900, 450);
  // The middle and two points ten pixels inside opposite corners of the parent's window. The wider
  // tolerance of 60 rejects even a rough match with its red, and the area must come out black.
  for (auto [x, y] : {std::pair{250, 200}, {110, 110}, {390, 290}}) {
    EXPECT_FALSE(near(f.at(x, y), 0xD02020, 60)) << x << "," << y << ": " << std::hex << f.at(x, y);
    EXPECT_TRUE(near(f.at(x, y), 0x000000)) << x << "," << y << ": " << std::hex << f.at(x, y);
  }
}

TEST_F(VideoE2E, AWindowThatGoesAndComesBackKeepsOneVideo) {
  paint_->window("meeting", 0, 0, 640, 360, 0xD02020);
  auto child = record(std::to_string(paint_->pid()));
  ASSERT_TRUE(child->waitForLine("\"type\":\"video\"", 10s));
  std::this_thread::sleep_for(1500ms);
  // Unmapping comes first, so that the loss is reported while the window still exists; destroying
  // it later must not produce a second event.
  paint_->unmap("meeting");
  ASSERT_TRUE(child->waitForLine("\"state\":\"target-lost\"", 3s));
  std::this_thread::sleep_for(2s);
  paint_->destroy("meeting");
  std::this_thread::sleep_for(2s);
  paint_->window("meeting2", 0, 0, 800, 600, 0x20D020);  // another size, same process
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(child->waitForLine("\"state\":\"recording\",\"target\"", 4s));
  EXPECT_LT(std::chrono::steady_clock::now() - back, 3s);
  std::this_thread::sleep_for(1500ms);
  auto events = stop(*child);

  const auto video = ofType(events, "video");
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(video[1], Json::parse(R"({"type":"video","state":"target-lost"})"));
  // Equal to the first event, size included: the video stays 640x360 although the new window is
  // 800x600.
  EXPECT_EQ(video[2], video[0]);
  EXPECT_NE(err_.find("[quillon-helper] video: meeting window found again\n"), std::string::npos)
      << err_;
  ASSERT_TRUE(expectPlayableMp4(events, 15).is_object());

  // While the window was away, the last picture came about once a second.
  const auto times = frameTimes();
  // The window is away for at least four seconds, so at least three gaps of about a second are
  // expected. The upper limit of 1.3 s holds for the entire video.
  int repeats = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    const double gap = times[i] - times[i - 1];
    if (gap > 0.8 && gap < 1.3) ++repeats;
    EXPECT_LT(gap, 1.3) << "at " << times[i];
  }
  EXPECT_GE(repeats, 3);
  // And the new window's picture after it came back.
  const Frame f = decodeFrame(mp4(), times.back() - 0.2, 640, 360);
  ASSERT_EQ(f.rgb.size(), size_t(640 * 360 * 3));
  EXPECT_TRUE(near(f.at(320, 180), 0x20D020)) << std::hex << f.at(320, 180);
}

// A crash costs the last moments only: killed at any time from the first second on, the WAV
// reads in standard readers up to 0.6 s before the kill, and the MP4 decodes without an error
// up to 1.5 s before it.
TEST_F(VideoE2E, AKilledRecordingLeavesBothFilesReadableUpToItsLastMoments) {
  for (const char* program : {"python3", "soxi"}) {
    if (!haveProgram(program)) GTEST_SKIP() << program << " is not installed";
  }
  paint_->window("meeting", 0, 0, 640, 360, 0x3060C0);
  paint_->animate("meeting", true);
  // Two seconds in, half a second of pictures must be there; earlier the movie header may still
  // be in the encoder, the more so on a slow or loaded machine.
  for (const double killAt : {2.0, 3.2, 6.0}) {
    SCOPED_TRACE(killAt);
    std::filesystem::remove(wav());
    std::filesystem::remove(mp4());
    auto child = record(std::to_string(paint_->pid()));
    const auto audioStarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(child->waitForLine("\"type\":\"video\",\"state\":\"recording\"", 10s));
    const auto videoStarted = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(videoStarted + std::chrono::duration<double>(killAt));
    const auto killed = std::chrono::steady_clock::now();
    child->signal(SIGKILL);
    child->wait(10s);
    const double audioSeconds = std::chrono::duration<double>(killed - audioStarted).count();

    const auto py = run({"python3", "-c",
                         "import sys, wave; w = wave.open(sys.argv[1]); "
                         "print(w.getnframes() / w.getframerate())",
                         wav()});
    const auto sox = run({"soxi", "-D", wav()});
    const auto probe = run(
        {"ffprobe", "-v", "error", "-show_entries", "stream=duration", "-of", "csv=p=0", wav()});
    for (const RunResult* reader : {&py, &sox, &probe}) {
      ASSERT_EQ(reader->exitCode, 0) << reader->err;
      EXPECT_GE(std::stod(reader->out), audioSeconds - 0.6) << "of " << audioSeconds << " s";
    }

    auto r = run({"ffmpeg", "-v", "error", "-i", mp4(), "-fps_mode", "passthrough",
                  "-enc_time_base", "-1", "-f", "null", "-"},
                 {.timeout = 60s});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "") << "decode errors";
    const auto times = frameTimes();
    ASSERT_FALSE(times.empty());
    EXPECT_GE(times.back(), killAt - 1.5) << "decodes up to " << times.back() << " of " << killAt;
  }
}

// The MP4 runs out of room (a file-size limit stands for a full disk here): the video ends as an
// encoder failure while the audio goes on, and at the stop what was written whole is kept,
// playable and described by the result, never a file that ends inside a fragment.
TEST_F(VideoE2E, AVideoThatRunsOutOfRoomKeepsWhatWasWrittenWhole) {
  for (const char* program : {"bash", "prlimit"}) {
    if (!haveProgram(program)) GTEST_SKIP() << program << " is not installed";
  }
  paint_->window("meeting", 0, 0, 1280, 720, 0x3060C0);
  paint_->animate("meeting", true);
  // The 16 kHz WAV grows by 64 kB a second, the animated 720p video faster: the limit stops
  // only the video, 1.5 MB past the room it leaves for its index (a hole, but the limit counts
  // it).
  const int64_t limit = MP4Defragment::indexReserveBytes(30, 16000) + 4096 + 1'500'000;
  const std::string command =
      "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(limit) + " -- \"$0\" \"$@\"";
  std::vector<std::string> argv = {"bash",
                                   "-c",
                                   command,
                                   helperBinary(),
                                   "record",
                                   "--out",
                                   wav(),
                                   "--rate",
                                   "16000",
                                   "--video-out",
                                   mp4(),
                                   "--video-target",
                                   std::to_string(paint_->pid()),
                                   "--video-fps",
                                   "30"};
  Child child(argv, options());
  ASSERT_TRUE(child.waitForLine("\"state\":\"unavailable\"", 60s)) << child.err();
  std::this_thread::sleep_for(1s);
  const auto events = stop(child);
  const auto video = ofType(events, "video");
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[1],
            Json({{"type", "video"}, {"state", "unavailable"}, {"reason", "encoder-failed"}}));
  const Json& result = events.back();
  ASSERT_TRUE(result["video"].is_object()) << result.dump() << err_;
  EXPECT_EQ(result["video"]["sha256"], sha256Of(mp4()));
  EXPECT_LE(std::filesystem::file_size(mp4()), uint64_t(limit));
  auto r = run({"ffmpeg", "-v", "error", "-i", mp4(), "-fps_mode", "passthrough", "-enc_time_base",
                "-1", "-f", "null", "-"},
               {.timeout = 60s});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "") << "decode errors";
  const auto times = frameTimes();
  ASSERT_FALSE(times.empty());
  const double durationSeconds = result["video"]["durationMs"].get<double>() / 1000;
  EXPECT_GT(durationSeconds, 1.0);
  // The result describes the movie kept (its sound may reach past its last picture).
  const Json format = probeMp4(mp4(), {"-show_entries", "format=duration"});
  EXPECT_NEAR(std::stod(format["format"]["duration"].get<std::string>()), durationSeconds, 0.1);
  EXPECT_LE(times.back(), durationSeconds);
  // The audio went on to the stop.
  EXPECT_EQ(result["frames"].get<size_t>(), readWavMix(wav()).frames());
  EXPECT_GT(double(result["frames"].get<size_t>()) / 16000, durationSeconds + 0.5);
}

TEST_F(VideoE2E, VideoFailuresLeaveTheAudioRecordingAsItWas) {
  std::ofstream(dir_.file("plain-file")) << "not a folder";
  struct Case {
    const char* name;
    std::string target;
    std::string mp4;
    bool display;
    std::string line;
  };
  const Case cases[] = {
      {"no display", "screen", mp4(), false,
       "video unavailable (permission-denied): no X11 display to capture"},
      {"no window", std::to_string(paint_->pid()), mp4(), true,
       "video unavailable (no-window): no on-screen window for the target process"},
      {"unwritable folder", "screen", dir_.file("plain-file/call.mp4"), true,
       "video unavailable (encoder-failed): MP4 writer: "},
      // Nothing at the path that is no regular file is touched, also behind a link.
      {"a folder", "screen", dir_.file("folder"), true,
       "video unavailable (encoder-failed): MP4 writer: " + dir_.file("folder") +
           ": not a regular file"},
      {"a FIFO", "screen", dir_.file("fifo"), true,
       "video unavailable (encoder-failed): MP4 writer: " + dir_.file("fifo") +
           ": not a regular file"},
      {"a link to a folder", "screen", dir_.file("to-folder"), true,
       "video unavailable (encoder-failed): MP4 writer: " + dir_.file("to-folder") +
           ": not a regular file"},
  };
  ASSERT_EQ(::mkdir(dir_.file("folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir_.file("folder").c_str(), dir_.file("to-folder").c_str()), 0);
  const std::map<std::string, std::string> reasons = {{"no display", "permission-denied"},
                                                      {"no window", "no-window"},
                                                      {"unwritable folder", "encoder-failed"},
                                                      {"a folder", "encoder-failed"},
                                                      {"a FIFO", "encoder-failed"},
                                                      {"a link to a folder", "encoder-failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = options();
    if (!c.display) {
      o.env.erase("DISPLAY");
      o.unsetEnv.push_back("DISPLAY");
    }
    std::vector<std::string> argv = {helperBinary(),   "record", "--out",       wav(),
                                     "--rate",         "48000",  "--video-out", c.mp4,
                                     "--video-target", c.target};
    Child child(argv, o);
    if (!child.waitForLine("\"type\":\"video\"", 20s)) {
      auto r = child.wait(5s);
      FAIL() << "no video event; exit " << r.exitCode << " signal " << r.termSignal << "\n"
             << r.err << r.out;
    }
    std::this_thread::sleep_for(1s);
    auto events = stop(child);

    const auto video = ofType(events, "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0],
              Json({{"type", "video"}, {"state", "unavailable"}, {"reason", reasons.at(c.name)}}));
    EXPECT_NE(err_.find("[quillon-helper] " + c.line), std::string::npos) << err_;
    // Everything else is a recording without video.
    std::vector<std::string> kinds;
    for (const Json& e : events) {
      if (e["type"] == "video" || e["type"] == "levels") continue;
      kinds.push_back(e["type"].get<std::string>() + ":" + e.value("state", ""));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"state:starting", "state:recording", "state:stopped",
                                               "result:"}));
    const Json& result = events.back();
    EXPECT_TRUE(result.contains("video") && result["video"].is_null());
    EXPECT_EQ(result["sha256"], sha256Of(wav()));
    EXPECT_EQ(result["frames"].get<size_t>(), readWavMix(wav()).frames());
  }
  EXPECT_FALSE(std::filesystem::exists(mp4())) << "a file made for a video that never started";
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("folder")));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("folder")));
  EXPECT_TRUE(std::filesystem::is_fifo(dir_.file("fifo")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("to-folder")));
}

// One recording per file: a second recording to the WAV or the MP4 of a running one is refused
// at once and changes nothing, and the first goes on to a result that matches its files.
TEST_F(VideoE2E, ASecondRecordingToTheSameFilesIsRefusedAtOnce) {
  paint_->window("meeting", 0, 0, 640, 360, 0x3060C0);
  paint_->animate("meeting", true);
  auto first = record(std::to_string(paint_->pid()));
  ASSERT_TRUE(first->waitForLine("\"type\":\"video\",\"state\":\"recording\"", 10s));
  std::this_thread::sleep_for(1s);
  const std::string otherWav = dir_.file("other.wav");
  struct Case {
    std::string wav, path;
  };
  for (const Case& c : {Case{wav(), wav()}, Case{otherWav, mp4()}}) {
    SCOPED_TRACE(c.path);
    const auto sizeBefore = std::filesystem::file_size(c.path);
    Child second({helperBinary(), "record", "--out", c.wav, "--rate", "48000", "--video-out", mp4(),
                  "--video-target", std::to_string(paint_->pid())},
                 options());
    auto r = second.wait(15s);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const auto events = parseLines(second.lines());
    ASSERT_EQ(events.size(), 2u) << r.out;
    EXPECT_EQ(
        events[1],
        (Json{{"type", "error"},
              {"code", "io-error"},
              {"message", "cannot create output file: " + c.path + ": in use by another recording"},
              {"fatal", true}}));
    EXPECT_GE(std::filesystem::file_size(c.path), sizeBefore) << "not emptied";
  }
  std::this_thread::sleep_for(1s);
  const auto events = stop(*first);
  const Json& result = events.back();
  EXPECT_EQ(result["sha256"], sha256Of(wav()));
  EXPECT_EQ(result["frames"].get<size_t>(), readWavMix(wav()).frames());
  ASSERT_TRUE(result["video"].is_object());
  EXPECT_EQ(result["video"]["sha256"], sha256Of(mp4()));
  expectPlayableMp4(events, 15);
}

}  // namespace
}  // namespace qh::test
