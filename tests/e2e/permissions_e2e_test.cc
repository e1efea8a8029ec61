// `permissions` end to end against private sound servers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "tests/support/sound_server.h"
#include "tests/support/subprocess.h"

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
  o.unsetEnv = {"PULSE_RUNTIME_PATH", "PIPEWIRE_REMOTE"};
  auto r = run({helperBinary(), "permissions", "--request", "--request-screen"}, o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto event = Json::parse(r.out);
  EXPECT_EQ(event["microphone"], "not-determined");
  EXPECT_EQ(event["systemAudio"], "not-determined");
  EXPECT_EQ(event["screenRecording"], "denied");
}

QH_SOUND_SERVER_TESTS(PermissionsE2E);

}  // namespace
}  // namespace qh::test
