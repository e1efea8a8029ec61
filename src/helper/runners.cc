/*
 * Turns a subcommand this build cannot run into a fatal error coded "internal".
 */
#include "helper/runners.h"

#include <string>

#include "base/helper_error.h"
#include "helper/entry.h"

namespace qh {

void runnerMissing(const char* subcommand) {
  emitFatal(HelperError("internal", std::string(subcommand) + " is not available in this build"));
}

}  // namespace qh
