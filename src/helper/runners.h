// The subcommand runners. The entry reads and checks every option, then hands the typed values
// over; no runner returns. Runners end the process through helper/exits.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "calendar_core/time_window.h"
#include "helper/record_options.h"

namespace qh {

[[noreturn]] void runRecord(const RecordOptions& options);
[[noreturn]] void runWatch(int64_t intervalMs);
[[noreturn]] void runPermissions(bool request, bool requestScreen);
[[noreturn]] void runCalendar(const TimeWindow& window, bool request,
                              const std::optional<std::string>& icsPath);

}  // namespace qh
