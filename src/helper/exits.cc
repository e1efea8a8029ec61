#include "helper/exits.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/diagnostics.h"
#include "base/write_all.h"
#include "helper/emitter.h"
#include "helper/events.h"

namespace qh {

void printUsage() {
  std::string text(kUsage);
  text.push_back('\n');
  // A closed standard output leaves nowhere to show the usage; the exit says it all.
  (void)writeAll(STDOUT_FILENO, text);
  std::_Exit(0);
}

void badArguments(const std::string& message) {
  diagnostic(message);
  std::string usage(kUsage);
  usage.push_back('\n');
  // As for the diagnostic: a failing standard error has nowhere to be reported.
  (void)writeAll(STDERR_FILENO, usage);
  Emitter::shared().emit(ErrorEvent{"bad-arguments", message, true}.toJson());
  exitAfterFlush(2);
}

void emitFatal(const HelperError& error) {
  Emitter::shared().emit(ErrorEvent{error.code, error.message, true}.toJson());
  exitAfterFlush(error.isPermissionDenied() ? 3 : 1);
}

void exitAfterFlush(int code) {
  Emitter::shared().flush();
  // Diagnostics still waiting for a slow reader of standard error get a moment, not more: a
  // host that never reads it must not keep the process from ending.
  (void)flushDiagnostics(std::chrono::milliseconds(500));
  // _Exit, not exit: other threads (queues, the stdin reader) are still running, and static
  // destructors racing them would be worse than skipping them. Standard output is written only
  // by the emitter, so nothing buffered is lost.
  std::_Exit(code);
}

}  // namespace qh
