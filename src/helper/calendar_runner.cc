#include "helper/runners.h"

namespace qh {

// Placeholder until the calendar runner is built.
void runCalendar(const std::string&, const std::string&, bool, const std::optional<std::string>&) {
  runnerMissing("calendar");
}

}  // namespace qh
