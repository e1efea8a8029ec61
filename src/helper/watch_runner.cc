#include "helper/runners.h"

namespace qh {

// Placeholder until the watch runner is built.
void runWatch(int64_t) { runnerMissing("watch"); }

}  // namespace qh
