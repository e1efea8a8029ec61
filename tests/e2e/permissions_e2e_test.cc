// `permissions` end to end against private sound servers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>

#include "tests/support/sound_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/wayland_session.h"

namespace qh::test {
namespace {

using Json = nlohmann::json;

class PermissionsE2E : public SoundServerTest {};

TEST_P(PermissionsE2E, ReportsThePrivateSoundServerAsGranted) {
  auto r = run({helperBinary(), "permissions"}, server().clientOptions());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  auto event = Json::parse(r.out);
  EXPECT_EQ(event["type"], "permissions");
  EXPECT_EQ(event["microphone"], "granted");
  EXPECT_EQ(event["systemAudio"], "granted");
  EXPECT_TRUE(
      r.out.rfind(R"({"type":"permissions","microphone":"granted","systemAudio":"granted",)", 0) ==
      0)
      << r.out;
}

TEST(PermissionsE2ENoServer, WithoutASoundServerNothingIsGrantedAndItStillAnswers) {
  TempDir dir;
  RunOptions o;
  o.env = {{"PULSE_SERVER", "unix:" + dir.file("nothing-here")}, {"DISPLAY", ":987"}};
  o.unsetEnv = {"PULSE_RUNTIME_PATH", "PIPEWIRE_REMOTE", "WAYLAND_DISPLAY"};
  auto r = run({helperBinary(), "permissions", "--request", "--request-screen"}, o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto event = Json::parse(r.out);
  EXPECT_EQ(event["microphone"], "not-determined");
  EXPECT_EQ(event["systemAudio"], "not-determined");
  EXPECT_EQ(event["screenRecording"], "denied");
}

QH_SOUND_SERVER_TESTS(PermissionsE2E);

class WaylandPermissionsE2E : public WaylandSessionTest {};

// On Wayland the grant is the portal's: asked for once, then kept.
TEST_F(WaylandPermissionsE2E, ScreenIsUndecidedUntilRequestedThenGrantedWithAKeptToken) {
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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The selection ran once and ended: the portal holds no session for us.
  EXPECT_TRUE(session().screenCastSessions().empty());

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
