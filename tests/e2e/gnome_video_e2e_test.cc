// `record --video-out` and `permissions` end to end on a private headless GNOME desktop (mutter
// and GNOME's portal backend), with the desktop's own "Screen Share" dialog answered by pointer
// clicks as a person would: the screen shared in the dialog, the kept grant, the dialog
// cancelled, a kept grant the desktop refuses or does not know, and the share ended from the
// desktop; on gnome-shell, the meeting window picked in the desktop's window chooser. The
// sound comes from a private PulseAudio. One desktop serves the cases of a suite.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/gnome_session.h"
#include "tests/support/helper_run.h"
#include "tests/support/sound_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/video_checks.h"

namespace qh::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kRate = 48000;

const Json kScreen = Json::parse(
    R"({"type":"video","state":"recording","target":"screen","width":1280,"height":720})");

class GnomeVideoE2E : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  virtual GnomeSession::Compositor compositor() const { return GnomeSession::Compositor::mutter; }

  void SetUp() override {
    for (const char* program : {"ffprobe", "ffmpeg", "sha256sum"})
      if (!haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    if (auto missing = GnomeSession::missingProgram()) GTEST_SKIP() << *missing << " is missing";
    if (compositor() == GnomeSession::Compositor::shell) {
      if (auto missing = GnomeSession::missingShellProgram())
        GTEST_SKIP() << *missing << " is missing";
    }
    if (auto missing = SoundServer::missingProgram(ServerKind::pulseaudio))
      GTEST_SKIP() << *missing << " is not installed";
    if (!desktop_) desktop_ = GnomeSession::start(compositor()).release();
    server_ = SoundServer::start(ServerKind::pulseaudio);
  }

  RunOptions options() {
    RunOptions o = desktop_->clientOptions();
    for (const auto& [name, value] : server_->clientOptions().env) o.env[name] = value;
    for (const auto& name : server_->clientOptions().unsetEnv) o.unsetEnv.push_back(name);
    o.env["XDG_STATE_HOME"] = state_.path();
    o.timeout = 120s;
    return o;
  }

  // Starts `record` of `target` and waits for the audio's "recording" state.
  std::unique_ptr<Child> record(const std::string& name, const std::string& target = "screen") {
    return startRecording({helperBinary(), "record", "--out", wav(name), "--rate", "48000",
                           "--video-out", mp4(name), "--video-target", target},
                          options());
  }

  std::vector<Json> stop(Child& child) {
    StoppedRun stopped = stopRecording(child, 90s);
    err_ = stopped.run.err;
    return stopped.events;
  }

  std::string wav(const std::string& name) const { return dir_.file(name + ".wav"); }
  std::string mp4(const std::string& name) const { return dir_.file(name + ".mp4"); }
  std::string token() const { return state_.file("quillon-helper/screencast-restore-token"); }
  std::string readToken() const {
    std::ifstream in(token());
    std::string text;
    std::getline(in, text);
    return text;
  }
  void keepToken(const std::string& text) const {
    std::filesystem::create_directories(state_.file("quillon-helper"));
    std::filesystem::permissions(state_.file("quillon-helper"), std::filesystem::perms::owner_all);
    std::ofstream(token()) << text << "\n";
    std::filesystem::permissions(
        token(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  double wavMs(const std::string& name) const {
    return double(readWavMix(wav(name)).frames()) * 1000 / kRate;
  }
  // The screen's grant, given in the dialog ahead of a recording (permissions
  // --request-screen), so that the recording's pictures start with its audio.
  void grantScreen() {
    Child request({helperBinary(), "permissions", "--request-screen"}, options());
    ASSERT_EQ(desktop_->answerDialog("share"), std::nullopt);
    ASSERT_EQ(request.wait(30s).exitCode, 0);
    struct stat st {};
    ASSERT_EQ(stat(token().c_str(), &st), 0) << "no restore token kept";
  }
  // The MP4 of a recording whose video started only once the user answered the dialog: its
  // first picture comes late, so the checks of a whole recording do not apply; the file is
  // there, and what ffprobe reads of it matches the result.
  void expectLateStartedMp4(const Json& result, const std::string& path) {
    const Json video = result["video"];
    ASSERT_TRUE(video.is_object()) << result.dump() << "\n" << err_;
    EXPECT_EQ(video["path"], path);
    const Json info = probeMp4(path, {"-show_streams"});
    ASSERT_TRUE(info.is_object() && info.contains("streams") && info["streams"].size() == 2)
        << info.dump();
    EXPECT_EQ(info["streams"][0]["width"], video["width"]);
    EXPECT_EQ(info["streams"][0]["height"], video["height"]);
  }

  static GnomeSession* desktop_;
  TempDir dir_, state_;
  std::unique_ptr<SoundServer> server_;
  std::string err_;
};

GnomeSession* GnomeVideoE2E::desktop_ = nullptr;

TEST_F(GnomeVideoE2E, ScreenSharedInTheDialogIsRecordedAndTheKeptGrantSkipsItNextTime) {
  // Something on the desktop moves all the time, as on a desktop in use.
  auto clock = desktop_->startWindow("clock", true);
  auto first = record("first");
  ASSERT_EQ(desktop_->answerDialog("share"), std::nullopt);
  ASSERT_TRUE(first->waitForLine("\"type\":\"video\"", 15s)) << first->err();
  std::this_thread::sleep_for(2s);
  auto events = stop(*first);
  auto video = ofType(events, "video");
  ASSERT_EQ(video.size(), 1u) << err_;
  EXPECT_EQ(video[0], kScreen);
  expectLateStartedMp4(events.back(), mp4("first"));
  struct stat st {};
  ASSERT_EQ(stat(token().c_str(), &st), 0) << "no restore token kept";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string kept = readToken();

  // With the kept grant nothing is asked: the video starts with no dialog on screen.
  auto second = record("second");
  ASSERT_TRUE(second->waitForLine("\"type\":\"video\"", 15s)) << second->err();
  EXPECT_EQ(desktop_->dialogsOnScreen(), 0);
  std::this_thread::sleep_for(1500ms);
  events = stop(*second);
  video = ofType(events, "video");
  ASSERT_EQ(video.size(), 1u) << err_;
  EXPECT_EQ(video[0], kScreen);
  const Json result = expectPlayableMp4(events.back(), mp4("second"), 15, kRate, err_);
  ASSERT_TRUE(result.is_object());
  EXPECT_NEAR(wavMs("second"), result["durationMs"].get<double>(), 1000.0 / 15);
  EXPECT_EQ(readToken(), kept);
}

TEST_F(GnomeVideoE2E, CancelledDialogIsPermissionDeniedAndTheAudioGoesOn) {
  auto child = record("cancelled");
  ASSERT_EQ(desktop_->answerDialog("cancel"), std::nullopt);
  ASSERT_TRUE(child->waitForLine("\"type\":\"video\"", 15s)) << child->err();
  std::this_thread::sleep_for(1s);
  auto events = stop(*child);
  ASSERT_NO_FATAL_FAILURE(expectVideoUnavailable(
      events, "permission-denied", err_,
      "[quillon-helper] video unavailable (permission-denied): shareable content: "
      "ScreenCast.Start was cancelled by the user\n"));
  EXPECT_EQ(events.back()["frames"].get<size_t>(), readWavMix(wav("cancelled")).frames());
  struct stat st {};
  EXPECT_NE(stat(token().c_str(), &st), 0) << "a token was kept for a cancelled dialog";
}

// A kept grant the desktop will not restore brings its dialog back. GNOME's portal refuses a
// token that is not a UUID outright; that one is removed with a word, and either way the grant
// given in the dialog replaces it.
TEST_F(GnomeVideoE2E, KeptGrantTheDesktopRefusesOrDoesNotKnowBringsTheDialogBack) {
  struct Case {
    std::string token;
    bool refused;
  };
  for (const Case& c :
       {Case{"not-a-uuid", true}, Case{"7c2f3e0a-1b2c-4d5e-8f90-a1b2c3d4e5f6", false}}) {
    SCOPED_TRACE(c.token);
    keepToken(c.token);
    auto child = record("stale");
    ASSERT_EQ(desktop_->answerDialog("share"), std::nullopt);
    ASSERT_TRUE(child->waitForLine("\"type\":\"video\"", 15s)) << child->err();
    std::this_thread::sleep_for(1s);
    auto events = stop(*child);
    const auto video = ofType(events, "video");
    ASSERT_EQ(video.size(), 1u) << err_;
    EXPECT_EQ(video[0], kScreen);
    expectLateStartedMp4(events.back(), mp4("stale"));
    const std::string line =
        "[quillon-helper] screen-cast portal: the kept grant was refused "
        "(ScreenCast.SelectSources: "
        "GDBus.Error:org.freedesktop.portal.Error.InvalidArgument: Restore token is not a valid "
        "UUID string); it is removed and the desktop asks again\n";
    EXPECT_EQ(err_.find(line) != std::string::npos, c.refused) << err_;
    EXPECT_EQ(err_.find("encoder-failed"), std::string::npos) << err_;
    const std::string fresh = readToken();
    EXPECT_NE(fresh, c.token);
    EXPECT_EQ(fresh.size(), 36u) << fresh;
  }
}

TEST_F(GnomeVideoE2E, ShareEndedFromTheDesktopEndsTheVideoThereAndTheAudioGoesOn) {
  auto clock = desktop_->startWindow("clock", true);
  grantScreen();
  auto child = record("ended");
  ASSERT_TRUE(child->waitForLine("\"state\":\"recording\",\"target\"", 15s)) << child->err();
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(desktop_->stopSharing(), std::nullopt);
  ASSERT_TRUE(child->waitForLine("\"reason\":\"stopped-by-user\"", 5s)) << child->err();
  std::this_thread::sleep_for(2500ms);
  auto events = stop(*child);
  const auto video = ofType(events, "video");
  ASSERT_EQ(video.size(), 2u) << err_;
  EXPECT_EQ(video[1],
            Json::parse(R"({"type":"video","state":"unavailable","reason":"stopped-by-user"})"));
  const Json result = expectPlayableMp4(events.back(), mp4("ended"), 15, kRate, err_);
  ASSERT_TRUE(result.is_object());
  // The MP4 ends where the share ended, about 2.5 s before the WAV.
  const double videoMs = result["durationMs"].get<double>();
  EXPECT_LT(videoMs, wavMs("ended") - 2000);
  EXPECT_GT(videoMs, 1500);
}

// A process whose command line holds `text`, if one runs.
bool processWith(const std::string& text) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline(std::istreambuf_iterator<char>(in), {});
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

// Stopped while the desktop's dialog is still on screen: the helper ends at once with its
// audio, and the dialog is left to the user instead of being closed under the desktop's
// backend (which GNOME's does not survive). Once the user answers it, nothing of the helper is
// left, and the next recording is asked for as usual.
TEST_F(GnomeVideoE2E, StopWhileTheDialogShowsEndsAtOnceAndLeavesTheDialogToTheUser) {
  auto child = record("unanswered");
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (desktop_->dialogsOnScreen() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(desktop_->dialogsOnScreen(), 1);
  const auto stopped = std::chrono::steady_clock::now();
  auto events = stop(*child);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  EXPECT_TRUE(events.back()["video"].is_null()) << err_;
  EXPECT_GT(events.back()["frames"].get<int64_t>(), 0);

  EXPECT_EQ(desktop_->dialogsOnScreen(), 1);
  ASSERT_EQ(desktop_->answerDialog("cancel"), std::nullopt);
  const auto gone = std::chrono::steady_clock::now() + 5s;
  while (processWith(wav("unanswered")) && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(processWith(wav("unanswered")));

  auto next = record("asked-again");
  ASSERT_EQ(desktop_->answerDialog("share"), std::nullopt);
  ASSERT_TRUE(next->waitForLine("\"type\":\"video\"", 15s)) << next->err();
  events = stop(*next);
  const auto video = ofType(events, "video");
  ASSERT_EQ(video.size(), 1u) << err_;
  EXPECT_EQ(video[0], kScreen);
}

TEST_F(GnomeVideoE2E, PermissionsAreUndecidedUntilTheDialogGrantsThemThenKept) {
  RunOptions o = options();
  auto before = run({helperBinary(), "permissions"}, o);
  ASSERT_EQ(before.exitCode, 0) << before.err;
  EXPECT_EQ(Json::parse(before.out)["screenRecording"], "not-determined") << before.out;

  Child request({helperBinary(), "permissions", "--request-screen"}, o);
  ASSERT_EQ(desktop_->answerDialog("share"), std::nullopt);
  auto granted = request.wait(30s);
  ASSERT_EQ(granted.exitCode, 0) << granted.err;
  EXPECT_EQ(Json::parse(request.lines().back())["screenRecording"], "granted") << granted.err;
  struct stat st {};
  ASSERT_EQ(stat(token().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto after = run({helperBinary(), "permissions"}, o);
  EXPECT_EQ(Json::parse(after.out)["screenRecording"], "granted") << after.out;
}

// The last picture of an MP4 of `width` x `height` as RGB bytes, row by row.
std::string lastPicture(const std::string& mp4, size_t width, size_t height) {
  RunOptions o;
  o.timeout = 30s;
  const std::string out = mp4 + ".rgb";
  const RunResult r = run(
      {"ffmpeg", "-v", "error", "-y", "-i", mp4, "-f", "rawvideo", "-pix_fmt", "rgb24", out}, o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(out, std::ios::binary);
  const std::string all(std::istreambuf_iterator<char>(in), {});
  const size_t size = width * height * 3;
  if (all.empty() || all.size() % size != 0) return {};
  return all.substr(all.size() - size);
}

// gnome-shell lists the desktop's windows in the portal's chooser (mutter alone lists none).
class GnomeShellVideoE2E : public GnomeVideoE2E {
 protected:
  static void TearDownTestSuite() { GnomeVideoE2E::TearDownTestSuite(); }
  GnomeSession::Compositor compositor() const override { return GnomeSession::Compositor::shell; }
};

// A process with Wayland windows only: the user picks its window in the desktop's chooser, the
// video is that window at its own size, and its grant is kept apart from the screen's.
TEST_F(GnomeShellVideoE2E, WindowPickedInTheChooserIsRecordedAtItsSizeAndItsGrantKept) {
  auto window = desktop_->startWindow("meeting", true);
  const std::string pid = std::to_string(window->pid());
  auto first = record("window", pid);
  ASSERT_EQ(desktop_->answerDialog("share", "meeting"), std::nullopt);
  ASSERT_TRUE(first->waitForLine("\"type\":\"video\"", 15s)) << first->err();
  std::this_thread::sleep_for(2s);
  auto events = stop(*first);
  auto video = ofType(events, "video");
  ASSERT_EQ(video.size(), 1u) << err_;
  EXPECT_EQ(video[0], Json::parse(R"({"type":"video","state":"recording","target":"window",)"
                                  R"("width":640,"height":480})"))
      << err_;
  EXPECT_NE(err_.find("[quillon-helper] video: the target process has no X11 window; the "
                      "desktop's window chooser asks for the meeting window\n"),
            std::string::npos)
      << err_;
  expectLateStartedMp4(events.back(), mp4("window"));
  // The picture is the window, whole: its colour from edge to edge.
  const std::string rgb = lastPicture(mp4("window"), 640, 480);
  ASSERT_EQ(rgb.size(), 640u * 480 * 3);
  for (const auto& [x, y] : {std::pair{320, 240}, std::pair{8, 8}, std::pair{631, 471}}) {
    const size_t at = (size_t(y) * 640 + size_t(x)) * 3;
    EXPECT_NEAR(uint8_t(rgb[at]), 0x30, 12) << x << "," << y;
    EXPECT_NEAR(uint8_t(rgb[at + 1]), 0x70, 12) << x << "," << y;
    EXPECT_NEAR(uint8_t(rgb[at + 2]), 0xc0, 12) << x << "," << y;
  }
  struct stat st {};
  ASSERT_EQ(stat(state_.file("quillon-helper/screencast-window-restore-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(stat(token().c_str(), &st), 0) << "the window's grant was kept as the screen's";

  // The kept grant brings the same window back without the chooser.
  auto second = record("window-again", pid);
  ASSERT_TRUE(second->waitForLine("\"type\":\"video\"", 15s)) << second->err();
  EXPECT_EQ(desktop_->dialogsOnScreen(), 0);
  std::this_thread::sleep_for(1s);
  events = stop(*second);
  video = ofType(events, "video");
  ASSERT_EQ(video.size(), 1u) << err_;
  EXPECT_EQ(video[0]["target"], "window") << err_;
  const Json result = expectPlayableMp4(events.back(), mp4("window-again"), 15, kRate, err_);
  ASSERT_TRUE(result.is_object());
  EXPECT_NEAR(wavMs("window-again"), result["durationMs"].get<double>(), 1000.0 / 15);
}

// The chosen window closed: its share ends there, the audio goes on, and the MP4 ends with it.
TEST_F(GnomeShellVideoE2E, ClosedWindowEndsItsVideoThereAndTheAudioGoesOn) {
  auto window = desktop_->startWindow("meeting", true);
  auto child = record("closed", std::to_string(window->pid()));
  ASSERT_EQ(desktop_->answerDialog("share", "meeting"), std::nullopt);
  ASSERT_TRUE(child->waitForLine("\"state\":\"recording\",\"target\"", 15s)) << child->err();
  std::this_thread::sleep_for(2s);
  window.reset();
  ASSERT_TRUE(child->waitForLine("\"state\":\"unavailable\"", 5s)) << child->err();
  std::this_thread::sleep_for(2s);
  auto events = stop(*child);
  const auto video = ofType(events, "video");
  ASSERT_EQ(video.size(), 2u) << err_;
  EXPECT_EQ(video[1],
            Json::parse(R"({"type":"video","state":"unavailable","reason":"stopped-by-user"})"))
      << err_;
  expectLateStartedMp4(events.back(), mp4("closed"));
  EXPECT_LT(events.back()["video"]["durationMs"].get<double>(), wavMs("closed") - 1500);
}

TEST_F(GnomeShellVideoE2E, CancelledWindowChooserIsPermissionDenied) {
  auto window = desktop_->startWindow("meeting");
  auto child = record("no-window", std::to_string(window->pid()));
  ASSERT_EQ(desktop_->answerDialog("cancel"), std::nullopt);
  ASSERT_TRUE(child->waitForLine("\"type\":\"video\"", 15s)) << child->err();
  auto events = stop(*child);
  ASSERT_NO_FATAL_FAILURE(expectVideoUnavailable(events, "permission-denied", err_));
}

}  // namespace
}  // namespace qh::test
