/*
 * Pins down how a requested system audio backend becomes a decision, and how that decision
 * together with the resolved tap target becomes a reported scope. decide() weighs the request
 * against tap availability and an earlier tap failure; scope() then says what is captured and why.
 * Both work on plain values, so the cases share no state and need no order. Reason strings are
 * compared exactly, so rewording one means changing these tables too.
 */
#include "capture_core/system_backend_choice.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

using Decision = SystemBackendDecision;

// An explicit sck ignores both flags. An explicit tap never falls back, and availability is
// checked before failure, so false with true still gives unsupported-os. Only automatic turns to
// sck, taking the reason along.
TEST(SystemBackendChoiceTest, DecideTable) {
  struct Case {
    SystemBackend requested;
    bool available, failed;
    Decision expected;
  };
  const std::string unavailable = "process taps need a sound server with per-stream capture";
  const Case cases[] = {
      {SystemBackend::sck, true, false, Decision::sck("--backend sck")},
      {SystemBackend::sck, false, true, Decision::sck("--backend sck")},
      {SystemBackend::tap, false, false, Decision::fail("unsupported-os")},
      {SystemBackend::tap, false, true, Decision::fail("unsupported-os")},
      {SystemBackend::tap, true, true, Decision::fail()},
      {SystemBackend::tap, true, false, Decision::tap()},
      {SystemBackend::automatic, false, false, Decision::sck(unavailable)},
      {SystemBackend::automatic, true, true, Decision::sck("process tap failed")},
      {SystemBackend::automatic, true, false, Decision::tap()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemBackendChoice::decide(c.requested, c.available, c.failed), c.expected)
        << static_cast<int>(c.requested) << " " << c.available << " " << c.failed;
  }
}

TEST(SystemBackendChoiceTest, OnlyTheThreeWordsNameABackend) {
  EXPECT_EQ(parseSystemBackend("auto"), SystemBackend::automatic);
  EXPECT_EQ(parseSystemBackend("tap"), SystemBackend::tap);
  EXPECT_EQ(parseSystemBackend("sck"), SystemBackend::sck);
  // Matching neither trims nor folds case: a near miss gives nullopt, not a default backend.
  for (const char* word : {"TAP", "", "auto ", "Sck", "tap\n"}) {
    EXPECT_EQ(parseSystemBackend(word), std::nullopt) << word;
  }
}

TEST(SystemBackendChoiceTest, ScopeTable) {
  struct Case {
    Decision decision;
    std::optional<TapTarget> target;
    CaptureRequest request;
    SystemAudioScope scope;
    std::string reason;
  };
  const CaptureRequest none{};
  CaptureRequest app;
  app.app = "vendor.meet";
  // The fail row carries a target and an app that would otherwise give process scope, so the
  // decision must be looked at first. With a tap, the number of process objects goes into the
  // reason: {1, 2, 3} gives 3.
  const std::vector<Case> cases = {
      {Decision::fail(), TapTarget::of({1}), app, SystemAudioScope::system,
       "no system audio backend"},
      {Decision::sck("x"), std::nullopt, none, SystemAudioScope::system, "no capture target given"},
      {Decision::sck("x"), std::nullopt, app, SystemAudioScope::system,
       "the sink monitor cannot target a process"},
      {Decision::tap(), TapTarget::of({1, 2, 3}), app, SystemAudioScope::process,
       "3 process object(s) match the capture target"},
      {Decision::tap(), TapTarget::wholeSystem(), none, SystemAudioScope::system,
       "no capture target given"},
      {Decision::tap(), std::nullopt, app, SystemAudioScope::system,
       "no process object matches the capture target"},
  };
  for (const auto& c : cases) {
    auto got = SystemBackendChoice::scope(c.decision, c.target, c.request);
    EXPECT_EQ(got.scope, c.scope) << c.reason;
    EXPECT_EQ(got.reason, c.reason);
  }
}

}  // namespace
}  // namespace qh
