// The ways out of the process: the usage, the bad-arguments and fatal-error exits, and the exit
// that lets every emitted event reach the host first. Every subcommand ends through these.
#pragma once

#include <string>

#include "base/helper_error.h"
#include "helper/usage.h"

namespace qh {

// Any thread. The usage on standard output, exit 0.
[[noreturn]] void printUsage();

// Any thread. Diagnostic and usage on standard error, a fatal "bad-arguments" error event,
// exit 2.
[[noreturn]] void badArguments(const std::string& message);

// Any thread. A fatal error event, then exit 3 for a denied permission, else 1.
[[noreturn]] void emitFatal(const HelperError& error);

// Any thread but the emitter's. Waits until every emitted event is written, then ends the
// process with `code`.
[[noreturn]] void exitAfterFlush(int code);

}  // namespace qh
