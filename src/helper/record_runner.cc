#include "helper/runners.h"

namespace qh {

// Placeholder until the record runner is built.
void runRecord(const Args&, const RecordBasics&) { runnerMissing("record"); }

}  // namespace qh
