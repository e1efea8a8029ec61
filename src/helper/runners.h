// The subcommand runners. The entry reads and checks every option, then hands the typed values
// over, with the platform the runner makes its platform objects from; no runner returns.
// Runners end the process through helper/exits.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "calendar_core/time_window.h"
#include "helper/record_options.h"
#include "platform/platform.h"

namespace qh {

[[noreturn]] void runRecord(const PlatformTables& platform, const RecordOptions& options);
[[noreturn]] void runWatch(const PlatformTables& platform, int64_t intervalMs);
[[noreturn]] void runPermissions(const PlatformTables& platform, bool request, bool requestScreen);
[[noreturn]] void runCalendar(const PlatformTables& platform, const TimeWindow& window,
                              bool request, const std::optional<std::string>& icsPath);

}  // namespace qh
