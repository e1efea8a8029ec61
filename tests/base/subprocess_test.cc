/*
 * Runs small shell scripts as child processes and checks their output, exit code and ending
 * signal.
 */
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

#include <csignal>

namespace qh::test {
namespace {

using namespace std::chrono_literals;

TEST(Subprocess, CollectsBothStreamsAndTheExitCode) {
  auto r = run({"sh", "-c", "cat; echo oops >&2; exit 3"}, {.stdinText = "a\nb\n"});
  EXPECT_EQ(r.out, "a\nb\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(r.exitCode, 3);
}

TEST(Subprocess, ChildReadsLinesAndReportsTheSignal) {
  // With exec, sleep replaces the shell, so SIGTERM reaches the process being waited for.
  Child child({"sh", "-c", "echo ready; exec sleep 30"});
  ASSERT_EQ(child.readLine(5s), "ready");
  child.signal(SIGTERM);
  auto r = child.wait(5s);
  EXPECT_EQ(r.termSignal, SIGTERM);
}

}  // namespace
}  // namespace qh::test
