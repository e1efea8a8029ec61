/*
 * Checks how a capture request is turned into the set of audio process objects to tap, and when a
 * running tap has to be rebuilt. A request matches by pid or by application id, the program's own
 * process is filtered out, and select() uses the whole system when nothing is left. Once a tap
 * exists the rule turns round: rebuildTarget() keeps the current target when nothing matches, so a
 * narrow capture does not widen.
 */
#include "capture_core/tap_targeting.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

constexpr int32_t kOwnPid = 999;

CaptureRequest request(std::optional<int32_t> pid, std::optional<std::string> app) {
  CaptureRequest r;
  r.pid = pid;
  r.app = std::move(app);
  return r;
}

// The fields are object id, pid and application id. Requests name pids or application ids, while
// targets hold object ids, so pid 400 is expected as 10.
const std::vector<AudioProcess> kProcesses = {
    {10, 400, std::nullopt},
    {11, 500, "vendor.meet.helper"},
    {12, 600, "vendor.meeting"},
    {13, kOwnPid, "vendor.meet"},
    {14, 700, ""},
};

// The id must equal the requested one or continue it with a dot, and case counts. An empty string
// on either side matches nothing, not even another empty string.
TEST(TapTargetingTest, BundleMatchesOnlyWholeDottedPrefixes) {
  struct Case {
    std::optional<std::string> bundle;
    std::string app;
    bool expected;
  };
  const Case cases[] = {
      {"vendor.meet", "vendor.meet", true},
      {"vendor.meet.helper", "vendor.meet", true},
      {"vendor.meeting", "vendor.meet", false},
      {"vendor", "vendor.meet", false},
      {"Vendor.Meet", "vendor.meet", false},
      {std::nullopt, "vendor.meet", false},
      {"", "vendor.meet", false},
      {"vendor.meet", "", false},
      {"", "", false},
      {"vendor.meet.", "vendor.meet", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TapTargeting::appIdMatches(c.bundle, c.app), c.expected)
        << c.bundle.value_or("<none>") << " vs " << c.app;
  }
}

TEST(TapTargetingTest, MatchingByPidOrAppNeverOwnProcess) {
  struct Case {
    CaptureRequest request;
    std::vector<uint32_t> expected;
  };
  // Pid and app are alternatives, not joint conditions: 400 brings in 10 and the app brings in 11.
  // An empty app must not pick up process 14, whose id is empty as well.
  const std::vector<Case> cases = {
      {request(std::nullopt, std::nullopt), {}},
      {request(400, "vendor.meet"), {10, 11}},
      {request(std::nullopt, "vendor.meet"), {11}},  // own process 13 left out
      {request(kOwnPid, std::nullopt), {}},
      {request(700, std::nullopt), {14}},
      {request(std::nullopt, ""), {}},
      {request(123, std::nullopt), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TapTargeting::matching(c.request, kProcesses, kOwnPid), c.expected);
  }
}

TEST(TapTargetingTest, SelectFallsBackToWholeSystem) {
  EXPECT_EQ(TapTargeting::select({}, kProcesses, kOwnPid), TapTarget::wholeSystem());
  EXPECT_EQ(TapTargeting::select(request(123, std::nullopt), kProcesses, kOwnPid),
            TapTarget::wholeSystem());
  EXPECT_EQ(TapTargeting::select(request(400, "vendor.meet"), kProcesses, kOwnPid),
            TapTarget::of({10, 11}));
}

TEST(TapTargetingTest, RebuildOnlyForNewMatchesAndNeverWidens) {
  const CaptureRequest app = request(std::nullopt, "vendor.meet");
  const std::vector<AudioProcess> only11 = {{11, 500, "vendor.meet"}};
  const std::vector<AudioProcess> with13 = {{11, 500, "vendor.meet"}, {13, 501, "vendor.meet.x"}};
  const TapTarget current = TapTarget::of({10, 11});

  // Losing a process is no reason to rebuild: {11} is already inside {10, 11}. Object 13 is new,
  // and here it has pid 501, so the own-process filter does not remove it.
  EXPECT_FALSE(TapTargeting::needsRebuild(current, app, only11, kOwnPid));
  EXPECT_TRUE(TapTargeting::needsRebuild(current, app, with13, kOwnPid));
  EXPECT_FALSE(TapTargeting::needsRebuild(TapTarget::wholeSystem(), app, with13, kOwnPid));

  // A rebuild takes the present matches, so 10 is dropped as 13 joins. With no matches at all the
  // old target stays.
  EXPECT_EQ(TapTargeting::rebuildTarget(current, app, with13, kOwnPid), TapTarget::of({11, 13}));
  EXPECT_EQ(TapTargeting::rebuildTarget(TapTarget::of({10}), app, {}, kOwnPid),
            TapTarget::of({10}));
  EXPECT_EQ(TapTargeting::rebuildTarget(TapTarget::wholeSystem(), app, {}, kOwnPid),
            TapTarget::wholeSystem());
}

}  // namespace
}  // namespace qh
