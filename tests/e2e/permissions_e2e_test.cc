// `permissions` end to end against private sound servers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/sound_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/wayland_session.h"
#include "tests/support/xvfb.h"

namespace qh::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs the helper's permissions command as a child process and checks the JSON it answers with in
// four settings: a live sound server, no sound server, a Wayland session with a portal, and
// Wayland without one. The environment handed to the child selects the setting, with paths inside
// a temporary folder standing for servers that are absent. A permission that is missing or
// undecided is an answer and not a failure, so the exit code stays 0 where it is checked.
class PermissionsE2E : public SoundServerTest {};

TEST_P(PermissionsE2E, ReportsThePrivateSoundServerAsGranted) {
  auto r = run({helperBinary(), "permissions"}, server().clientOptions());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Exactly one newline means one event; a second object in the output would make the parse below
  // throw.
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  auto event = Json::parse(r.out);
  EXPECT_EQ(event["type"], "permissions");
  EXPECT_EQ(event["microphone"], "granted");
  EXPECT_EQ(event["systemAudio"], "granted");
  // Json sorts its keys, so the member order can only be checked on the raw text. Searching
  // backwards from position 0 can match only at the start.
  EXPECT_TRUE(
      r.out.rfind(R"({"type":"permissions","microphone":"granted","systemAudio":"granted",)", 0) ==
      0)
      << r.out;
}

TEST(PermissionsE2ENoServer, WithoutASoundServerNothingIsGrantedAndItStillAnswers) {
  TempDir dir;
  RunOptions o;
  o.env = {{"PULSE_SERVER", "unix:" + dir.file("nothing-here")}, {"DISPLAY", ":987"}};
  // Values inherited from a desktop session could lead the helper to a real server.
  o.unsetEnv = {"PULSE_RUNTIME_PATH", "PIPEWIRE_REMOTE", "WAYLAND_DISPLAY"};
  auto r = run({helperBinary(), "permissions", "--request", "--request-screen"}, o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto event = Json::parse(r.out);
  EXPECT_EQ(event["microphone"], "not-determined");
  EXPECT_EQ(event["systemAudio"], "not-determined");
  EXPECT_EQ(event["screenRecording"], "denied");
}

QH_SOUND_SERVER_TESTS(PermissionsE2E);

// Every path under `root`, files and folders, sorted.
std::vector<std::string> treeOf(const std::string& root) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// This user's processes whose environment holds `home` as HOME: whatever a run under that home
// left behind (a bus launched for it, the services the bus started).
std::vector<pid_t> processesUnder(const std::string& home) {
  std::vector<pid_t> found;
  const std::string wanted = "HOME=" + home;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(environ)),
                           std::istreambuf_iterator<char>());
    size_t at = 0;
    while ((at = text.find(wanted, at)) != std::string::npos) {
      const bool starts = at == 0 || text[at - 1] == '\0';
      const size_t end = at + wanted.size();
      if (starts && (end == text.size() || text[end] == '\0')) {
        found.push_back(std::stoi(name));
        break;
      }
      at = end;
    }
  }
  return found;
}

// An X11 display but no session bus: nothing may launch one (dbus-launch would, for the calendar
// service), so no process outlives the helper and nothing is written into the home folder.
class NoSessionBusE2E : public SoundServerTest {};

TEST_P(NoSessionBusE2E, ProbesStartNoServiceAndWriteNothing) {
  if (!haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  if (!haveProgram("parecord")) GTEST_SKIP() << "parecord is not installed";
  auto xvfb = Xvfb::start();
  TempDir home;
  TempDir runtime;
  // A desktop calendar is configured, so that the calendar's reads go to the calendar service.
  std::filesystem::create_directories(home.file(".config/evolution/sources"));
  std::ofstream(home.file(".config/evolution/sources/local.source"))
      << "[Data Source]\nDisplayName=Local\nEnabled=true\n\n[Calendar]\nBackendName=local\n";
  const auto before = treeOf(home.path());

  RunOptions o = server().clientOptions();
  o.env["HOME"] = home.path();
  o.env["DISPLAY"] = xvfb->display();
  o.env["XDG_RUNTIME_DIR"] = runtime.path();
  o.unsetEnv.insert(o.unsetEnv.end(),
                    {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME",
                     "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"});

  auto permissions = run({helperBinary(), "permissions"}, o);
  EXPECT_EQ(permissions.exitCode, 0) << permissions.err;
  EXPECT_EQ(Json::parse(permissions.out)["calendar"], "not-determined") << permissions.out;

  auto calendar = run({helperBinary(), "calendar", "--from", "2026-03-02T09:00:00Z", "--to",
                       "2026-03-02T10:00:00Z"},
                      o);
  EXPECT_EQ(calendar.exitCode, 1) << calendar.err;
  EXPECT_NE(calendar.out.find(R"("reason":"no-calendars")"), std::string::npos) << calendar.out;
  EXPECT_NE(calendar.err.find("[quillon-helper] no session bus: "), std::string::npos)
      << calendar.err;

  // The watch with a microphone user, whose application it looks up.
  Child recorder({"parecord", "--raw", "/dev/null"}, server().clientOptions());
  Child watch({helperBinary(), "watch", "--interval-ms", "100"}, o);
  EXPECT_TRUE(watch.waitForLine("\"pid\":" + std::to_string(recorder.pid()) + ",", 10s).has_value())
      << watch.err();
  watch.write("{\"cmd\":\"stop\"}\n");
  EXPECT_EQ(watch.wait(10s).exitCode, 0) << watch.err();

  const auto left = processesUnder(home.path());
  for (pid_t pid : left) kill(pid, SIGKILL);  // the test's own leftovers, named below
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) left running, the first " << left[0];
  EXPECT_EQ(treeOf(home.path()), before);
  EXPECT_TRUE(treeOf(runtime.path()).empty());
}

QH_SOUND_SERVER_TESTS(NoSessionBusE2E);

class WaylandPermissionsE2E : public WaylandSessionTest {};

// On Wayland the grant is the portal's: asked for once, then kept.
TEST_F(WaylandPermissionsE2E, ScreenIsUndecidedUntilRequestedThenGrantedWithAKeptToken) {
  // All three runs share this folder, so a token kept by the second is there for the third.
  TempDir state;
  RunOptions o = session().clientOptions();
  o.env["XDG_STATE_HOME"] = state.path();
  o.env["PULSE_SERVER"] = "unix:" + state.file("no-sound-server");
  auto before = run({helperBinary(), "permissions"}, o);
  ASSERT_EQ(before.exitCode, 0) << before.err;
  EXPECT_EQ(Json::parse(before.out)["screenRecording"], "not-determined") << before.out;

  auto request = run({helperBinary(), "permissions", "--request-screen"}, o);
  ASSERT_EQ(request.exitCode, 0) << request.err;
  EXPECT_EQ(Json::parse(request.out)["screenRecording"], "granted") << request.out << request.err;
  const std::string token = state.file("quillon-helper/screencast-restore-token");
  struct stat st {};
  ASSERT_EQ(stat(token.c_str(), &st), 0);
  // The mask drops the file type bits, leaving owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The selection ran once and ended: the portal holds no session for us.
  EXPECT_TRUE(session().screenCastSessions().empty());

  // No request flag this time: the grant has to come from what the previous run kept.
  auto after = run({helperBinary(), "permissions"}, o);
  EXPECT_EQ(Json::parse(after.out)["screenRecording"], "granted") << after.out;
}

// A grant in a folder others could have put there is no grant: the state is undecided, one
// line says why, and no dialog is asked for a grant that could not be kept.
TEST_F(WaylandPermissionsE2E, GrantInAFolderOthersCouldChangeIsNotReadAndNotAskedFor) {
  TempDir state;
  RunOptions o = session().clientOptions();
  o.env["XDG_STATE_HOME"] = state.path();
  o.env["PULSE_SERVER"] = "unix:" + state.file("no-sound-server");
  // A private folder with a token, and the helper's folder a link to it.
  const std::string elsewhere = state.file("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(run({"sh", "-c", "echo 7c2f3e0a-1b2c-4d5e-8f90-a1b2c3d4e5f6 > \"$0\"",
                 elsewhere + "/screencast-restore-token"})
                .exitCode,
            0);
  ASSERT_EQ(symlink(elsewhere.c_str(), state.file("quillon-helper").c_str()), 0);
  const std::string line = "[quillon-helper] screen-cast portal: no grant is read: the folder " +
                           state.file("quillon-helper") + " is a symbolic link\n";
  auto r = run({helperBinary(), "permissions"}, o);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["screenRecording"], "not-determined") << r.out;
  EXPECT_EQ(r.err, line);

  auto request = run({helperBinary(), "permissions", "--request-screen"}, o);
  ASSERT_EQ(request.exitCode, 0) << request.err;
  EXPECT_EQ(Json::parse(request.out)["screenRecording"], "not-determined") << request.out;
  EXPECT_NE(request.err.find("[quillon-helper] screen-cast portal: no grant was kept: the folder " +
                             state.file("quillon-helper") + " is a symbolic link\n"),
            std::string::npos)
      << request.err;
  EXPECT_TRUE(session().screenCastSessions().empty());
}

TEST(WaylandPermissionsE2ENoPortal, WithoutAPortalScreenRecordingIsDenied) {
  TempDir dir;
  RunOptions o;
  o.env = {{"PULSE_SERVER", "unix:" + dir.file("nothing-here")},
           {"WAYLAND_DISPLAY", "wayland-404"},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("no-bus")},
           {"XDG_STATE_HOME", dir.path()}};
  auto r = run({helperBinary(), "permissions", "--request-screen"}, o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["screenRecording"], "denied") << r.out;
  EXPECT_NE(r.err.find("[quillon-helper] screen-cast portal: no grant was kept: no session bus"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace qh::test
