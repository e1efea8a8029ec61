/*
 * Starts and stops a recording child process and turns its output lines into JSON events for the
 * tests to check.
 */
#include "tests/support/helper_run.h"

#include <gtest/gtest.h>

namespace qh::test {

std::vector<nlohmann::json> parseLines(const std::vector<std::string>& lines) {
  std::vector<nlohmann::json> events;
  // parse throws on a line that isn't JSON, so stray output fails the test.
  for (const auto& l : lines) events.push_back(nlohmann::json::parse(l));
  return events;
}

std::vector<nlohmann::json> ofType(const std::vector<nlohmann::json>& events,
                                   const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events)
    if (e["type"] == type) out.push_back(e);
  return out;
}

// The digest is 64 hex digits, 256 bits at 4 each, ahead of the file name. If sha256sum prints
// nothing, the result is empty.
std::string sha256Of(const std::string& path) { return run({"sha256sum", path}).out.substr(0, 64); }

std::unique_ptr<Child> startRecording(const std::vector<std::string>& argv,
                                      const RunOptions& options, std::chrono::milliseconds wait) {
  auto child = std::make_unique<Child>(argv, options);
  EXPECT_TRUE(child->waitForLine("\"state\":\"recording\"", wait)) << child->err();
  return child;
}

StoppedRun stopRecording(Child& child, std::chrono::milliseconds wait) {
  child.write("{\"cmd\":\"stop\"}\n");
  StoppedRun stopped;
  // The lines are read after the exit, so the closing events are included.
  stopped.run = child.wait(wait);
  EXPECT_EQ(stopped.run.exitCode, 0) << stopped.run.err;
  stopped.events = parseLines(child.lines());
  return stopped;
}

void expectVideoUnavailable(const std::vector<nlohmann::json>& events, const std::string& reason,
                            const std::string& err, const std::string& diagnostic) {
  const auto video = ofType(events, "video");
  // Fatal, since video[0] below needs an element.
  ASSERT_EQ(video.size(), 1u) << err;
  EXPECT_EQ(video[0],
            nlohmann::json({{"type", "video"}, {"state", "unavailable"}, {"reason", reason}}));
  if (!diagnostic.empty()) {
    EXPECT_NE(err.find(diagnostic), std::string::npos) << err;
  }
  // The run's result is expected as the last event.
  EXPECT_TRUE(events.back()["video"].is_null());
}

}  // namespace qh::test
