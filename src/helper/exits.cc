#include "helper/exits.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/diagnostics.h"
#include "base/write_all.h"
#include "helper/emitter.h"
#include "helper/events.h"

namespace qh {

const char* const kUsage =
    "usage:\n"
    "  quillon-helper record --out <path.wav> [--rate 16000|48000] [--backend auto|tap|sck] "
    "[--aec]\n"
    "                           [--capture-pid <pid>] [--capture-app <bundle-id>]\n"
    "                           [--video-out <path.mp4> --video-target <pid>|screen\n"
    "                            [--video-quality 1080p|720p] [--video-fps 15|30]]\n"
    "  quillon-helper watch [--interval-ms 1000]\n"
    "  quillon-helper permissions [--request] [--request-screen]\n"
    "  quillon-helper calendar --from <iso> --to <iso> [--no-request] [--ics <path>]";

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
