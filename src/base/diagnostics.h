// Diagnostic lines on standard error, for logs only.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace qh {

// Any thread; never waits for standard error. Writes "[quillon-helper] " + message + "\n" to
// standard error at once when it has room, in one write. When it has none (a host that does not
// read it), the line waits in a bounded backlog written by a thread of its own; a line that finds
// the backlog full is dropped and counted, and the count is reported once standard error takes
// lines again. Write errors are ignored (there is nowhere left to report them).
void diagnostic(std::string_view message);

// Any thread. Waits at most `timeout` until the backlog is written; true when it was. Called
// before the process ends, so that the last lines are not lost to a slow reader.
bool flushDiagnostics(std::chrono::milliseconds timeout);

// For tests: standard error is `fd` from now on (the descriptor stays the caller's), with a
// backlog of at most `backlogBytes`. Returns once no earlier line is still being written.
void redirectDiagnosticsForTesting(int fd, std::size_t backlogBytes);

}  // namespace qh
