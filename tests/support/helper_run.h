// A `record` run of the helper as an end-to-end test drives it: started, waited for, stopped,
// and its output read back as JSON events.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace qh::test {

// The helper's standard output lines as JSON events, in order.
std::vector<nlohmann::json> parseLines(const std::vector<std::string>& lines);
// The events of one `type`, in order.
std::vector<nlohmann::json> ofType(const std::vector<nlohmann::json>& events,
                                   const std::string& type);

// The SHA-256 of a file as sha256sum gives it, for checking a result's `sha256`.
std::string sha256Of(const std::string& path);

// Starts `argv` and waits up to `wait` for the audio's "recording" state; when it does not come
// the test fails, naming the run's standard error so far.
std::unique_ptr<Child> startRecording(const std::vector<std::string>& argv,
                                      const RunOptions& options,
                                      std::chrono::milliseconds wait = std::chrono::seconds(20));

// Ends a run with "stop", waits up to `wait` for it to exit and expects exit code 0.
struct StoppedRun {
  RunResult run;
  std::vector<nlohmann::json> events;  // the whole event stream
};
StoppedRun stopRecording(Child& child, std::chrono::milliseconds wait);

// The events of a run whose video never started: one video event, "unavailable" for `reason`,
// and a result without video; standard error `err` holds the line `diagnostic` when one is
// given. Fatal failures: call it through ASSERT_NO_FATAL_FAILURE.
void expectVideoUnavailable(const std::vector<nlohmann::json>& events, const std::string& reason,
                            const std::string& err, const std::string& diagnostic = {});

}  // namespace qh::test
