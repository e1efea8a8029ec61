#include "helper/runners.h"

namespace qh {

// Placeholder until the permissions runner is built.
void runPermissions(bool, bool) { runnerMissing("permissions"); }

}  // namespace qh
