// `record --video-out` end to end on a private headless Wayland desktop: the screen through the
// desktop portal and PipeWire, window targets through XWayland, the kept screen-cast grant, and
// the share ended from the desktop's side. The sound comes from a private PulseAudio.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/support/helper_run.h"
#include "tests/support/sound_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/video_checks.h"
#include "tests/support/wayland_session.h"

namespace qh::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Must stay equal to the "48000" that record() passes as --rate: wavMs() divides by it, and the
// MP4 checks receive it too.
constexpr int kRate = 48000;

class WaylandVideoE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and keeps the test body from running. The servers are
    // therefore started after all the program checks, and no test meets the null pointers that a
    // skip leaves behind.
    for (const char* program : {"ffprobe", "ffmpeg", "sha256sum"})
      if (!haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    if (auto missing = WaylandSession::missingProgram()) GTEST_SKIP() << *missing << " is missing";
    if (auto missing = SoundServer::missingProgram(ServerKind::pulseaudio))
      GTEST_SKIP() << *missing << " is not installed";
    server_ = SoundServer::start(ServerKind::pulseaudio);
    desktop_ = WaylandSession::start();
  }

  RunOptions options() {
    RunOptions o = desktop_->clientOptions();
    // Where both sessions set the same variable, the sound server's value wins. The list of
    // variables to unset is taken from the sound server alone and replaces the one that came with
    // the desktop's options.
    for (const auto& [name, value] : server_->clientOptions().env) o.env[name] = value;
    o.unsetEnv = server_->clientOptions().unsetEnv;
    o.env["XDG_STATE_HOME"] = state_.path();
    o.timeout = 120s;
    return o;
  }

  // Starts `record` with video and waits for the audio's "recording" state.
  std::unique_ptr<Child> record(const std::string& target, const std::string& name,
                                std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {helperBinary(),   "record", "--out",       wav(name),
                                     "--rate",         "48000",  "--video-out", mp4(name),
                                     "--video-target", target};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return startRecording(argv, options());
  }

  std::vector<Json> stop(Child& child) {
    StoppedRun stopped = stopRecording(child, 90s);
    err_ = stopped.run.err;
    return stopped.events;
  }

  std::string wav(const std::string& name) const { return dir_.file(name + ".wav"); }
  std::string mp4(const std::string& name) const { return dir_.file(name + ".mp4"); }
  // Lies below state_ because options() points XDG_STATE_HOME there.
  std::string token() const { return state_.file("quillon-helper/screencast-restore-token"); }
  // Length by frame count: 96000 frames at 48000 Hz give 2000 ms.
  double wavMs(const std::string& name) const {
    return double(readWavMix(wav(name)).frames()) * 1000 / kRate;
  }

  TempDir dir_, state_;
  std::unique_ptr<SoundServer> server_;
  std::unique_ptr<WaylandSession> desktop_;
  std::string err_;
};

TEST_F(WaylandVideoE2E, ScreenWithWaylandAndXWaylandClientsIsAPlayableMp4WithTheWavsAudio) {
  writeChordWav(dir_.file("chord.wav"), 30, kRate);
  auto mic = server_->play(dir_.file("chord.wav"), "micsink");
  auto wayland = desktop_->startClient("wayland", {"--fps", "30"});
  auto x11 = desktop_->startClient("x11", {"--fps", "30", "--title", "meeting"});
  auto child = record("screen", "call", {"--video-fps", "30"});
  // This pattern also matches an "unavailable" event, so the wait ends early on a refusal and the
  // comparison below reports what came instead.
  ASSERT_TRUE(child->waitForLine("\"type\":\"video\"", 15s)) << child->err();
  std::this_thread::sleep_for(4s);
  auto events = stop(*child);

  const auto video = ofType(events, "video");
  ASSERT_EQ(video.size(), 1u) << err_;
  EXPECT_EQ(
      video[0],
      Json::parse(
          R"({"type":"video","state":"recording","target":"screen","width":1280,"height":720})"));
  const Json result = expectPlayableMp4(events.back(), mp4("call"), 30, kRate, err_);
  ASSERT_TRUE(result.is_object());
  // The two lengths may differ by one picture at 30 fps, about 33 ms.
  EXPECT_NEAR(wavMs("call"), result["durationMs"].get<double>(), 1000.0 / 30);
  expectAudioIsTheWavMix(mp4("call"), wav("call"), kRate);
  // Both clients redraw 30 times a second: the pictures keep coming at about that rate. Under a
  // sanitizer the conversion and the encoder run several times slower than the desktop draws,
  // so there the pictures only have to keep coming.
  const auto times = videoFrameTimes(mp4("call"));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_GT(times.size(), 8u);
#else
  // Four seconds at 30 fps would give about 120 pictures, so this asks for half of them.
  EXPECT_GT(times.size(), 60u);
#endif
  // The searched text stops after the comma, so the rest of that log line is free to vary.
  EXPECT_NE(err_.find("[quillon-helper] video: screen at 1280x720, 30 fps, "), std::string::npos)
      << err_;
}

TEST_F(WaylandVideoE2E, StillScreenGivesKeepalivePicturesOnly) {
  auto child = record("screen", "still");
  ASSERT_TRUE(child->waitForLine("\"type\":\"video\"", 15s)) << child->err();
  // One change, then nothing: a client that draws once.
  auto client = desktop_->startClient("wayland", {"--still", "--size", "1280x720"});
  std::this_thread::sleep_for(4500ms);
  auto events = stop(*child);
  // No --video-fps was passed, so 15 is the default rate being checked here; the first test asks
  // for 30 explicitly.
  ASSERT_TRUE(expectPlayableMp4(events.back(), mp4("still"), 15, kRate, err_).is_object());
  // The desktop sent a few pictures as the client appeared; after them only the last one comes
  // again: once a second, and once more where a key frame falls due between two of those.
  const auto times = videoFrameTimes(mp4("still"));
  ASSERT_GE(times.size(), 5u);
  EXPECT_LE(times.size(), 10u);
  // Keepalives come a second apart, and 0.3 s is left for scheduling delay.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i] - times[i - 1], 1.3) << times[i];
  // Finds the first picture that follows its predecessor by 0.8 s or more. With times 0, 0.1, 0.2,
  // 1.2, 2.2, 3.2 and 4.2 it stops at index 3, which leaves 4 repeats, inside the 3 to 6 allowed.
  // Without such a gap it ends at times.size(), the difference is 0 and the lower bound fails.
  size_t firstRepeat = 1;
  while (firstRepeat < times.size() && times[firstRepeat] - times[firstRepeat - 1] < 0.8)
    ++firstRepeat;
  EXPECT_GE(times.size() - firstRepeat, 3u) << ::testing::PrintToString(times);
  EXPECT_LE(times.size() - firstRepeat, 6u) << ::testing::PrintToString(times);
}

TEST_F(WaylandVideoE2E, SecondRecordingStartsFromTheKeptGrant) {
  auto client = desktop_->startClient("wayland", {"--fps", "30"});
  auto first = record("screen", "first");
  // Requiring "target" right after the state picks out the video's event, since record() has
  // already seen a plain "recording" state from the audio.
  ASSERT_TRUE(first->waitForLine("\"state\":\"recording\",\"target\"", 15s)) << first->err();
  std::this_thread::sleep_for(1500ms);
  // stop() waits for the process to exit, so the token file is no longer being written when it is
  // examined below.
  ASSERT_TRUE(expectPlayableMp4(stop(*first).back(), mp4("first"), 15, kRate, err_).is_object());
  struct stat before {};
  ASSERT_EQ(stat(token().c_str(), &before), 0) << "no restore token kept";
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  const std::string kept = run({"cat", token()}).out;

  auto second = record("screen", "second");
  ASSERT_TRUE(second->waitForLine("\"state\":\"recording\",\"target\"", 15s)) << second->err();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(expectPlayableMp4(stop(*second).back(), mp4("second"), 15, kRate, err_).is_object());
  // The portal gave the kept token back: the file was read, not replaced.
  struct stat after {};
  ASSERT_EQ(stat(token().c_str(), &after), 0);
  EXPECT_EQ(run({"cat", token()}).out, kept);
  // Equal content alone would not show a rewrite with the same token. A new file renamed into
  // place would change the inode, and a write in place would change the modification time, so both
  // are compared, down to the nanosecond.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(WaylandVideoE2E, ShareEndedByTheDesktopEndsTheVideoThereAndTheAudioGoesOn) {
  auto client = desktop_->startClient("wayland", {"--fps", "30"});
  auto child = record("screen", "ended");
  ASSERT_TRUE(child->waitForLine("\"state\":\"recording\",\"target\"", 15s)) << child->err();
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(desktop_->closeScreenCasts(), 1);
  ASSERT_TRUE(child->waitForLine("\"reason\":\"stopped-by-user\"", 5s)) << child->err();
  std::this_thread::sleep_for(2500ms);
  auto events = stop(*child);

  const auto video = ofType(events, "video");
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[1],
            Json::parse(R"({"type":"video","state":"unavailable","reason":"stopped-by-user"})"));
  EXPECT_NE(err_.find("[quillon-helper] video unavailable (stopped-by-user) after it started\n"),
            std::string::npos)
      << err_;
  const Json result = expectPlayableMp4(events.back(), mp4("ended"), 15, kRate, err_);
  ASSERT_TRUE(result.is_object());
  // The MP4 ends where the share ended, about 2.5 s before the WAV.
  const double videoMs = result["durationMs"].get<double>();
  EXPECT_LT(videoMs, wavMs("ended") - 2000);
  EXPECT_GT(videoMs, 1500);
  // The sound runs to that end too: the audio of the last moments reaches the video after the
  // share has ended.
  const double audioMs = double(decodeMp4Audio(mp4("ended")).size()) * 1000 / kRate;
  EXPECT_NEAR(audioMs, videoMs, 50);
}

TEST_F(WaylandVideoE2E, WindowTargetWithOnlyWaylandWindowsHasNoWindow) {
  auto client = desktop_->startClient("wayland", {});
  auto child = record(std::to_string(client->pid()), "wayland-window");
  ASSERT_TRUE(child->waitForLine("\"type\":\"video\"", 15s)) << child->err();
  std::this_thread::sleep_for(1s);
  auto events = stop(*child);
  ASSERT_NO_FATAL_FAILURE(expectVideoUnavailable(
      events, "no-window", err_,
      "[quillon-helper] video: the target process has no X11 window, and the screen-cast portal "
      "cannot select a window by process\n"));
  EXPECT_GT(events.back()["frames"].get<int64_t>(), 0);
}

TEST_F(WaylandVideoE2E, WindowTargetWithAnXWaylandWindowRecordsThatWindow) {
  auto client = desktop_->startClient("x11", {"--fps", "30", "--title", "meeting"});
  auto child = record(std::to_string(client->pid()), "xwayland-window");
  ASSERT_TRUE(child->waitForLine("\"type\":\"video\"", 15s)) << child->err();
  std::this_thread::sleep_for(3s);
  auto events = stop(*child);
  const auto video = ofType(events, "video");
  ASSERT_EQ(video.size(), 1u) << err_;
  // Single fields are compared, because the test does not fix the window's size as the screen's
  // 1280x720 is fixed.
  EXPECT_EQ(video[0]["state"], "recording") << err_;
  EXPECT_EQ(video[0]["target"], "window");
  const Json result = expectPlayableMp4(events.back(), mp4("xwayland-window"), 15, kRate, err_);
  ASSERT_TRUE(result.is_object());
  EXPECT_NEAR(wavMs("xwayland-window"), result["durationMs"].get<double>(), 1000.0 / 15);
}

TEST_F(WaylandVideoE2E, WithoutAPortalTheVideoIsDeniedAndTheAudioGoesOn) {
  desktop_->stopPortal();
  auto child = record("screen", "no-portal");
  ASSERT_TRUE(child->waitForLine("\"type\":\"video\"", 15s)) << child->err();
  std::this_thread::sleep_for(1s);
  auto events = stop(*child);
  ASSERT_NO_FATAL_FAILURE(expectVideoUnavailable(
      events, "permission-denied", err_,
      "[quillon-helper] video unavailable (permission-denied): no ScreenCast portal on the "
      "session bus (org.freedesktop.DBus.Error.ServiceUnknown)\n"));
  const Json& result = events.back();
  EXPECT_EQ(result["frames"].get<size_t>(), readWavMix(wav("no-portal")).frames());
}

}  // namespace
}  // namespace qh::test
