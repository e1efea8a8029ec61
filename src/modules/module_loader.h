// Loads the helper's modules from beside the program module (the executable's folder), once per
// process, and hands out their tables. A module that is missing, does not load, or was built for
// another version is a fatal "internal" error naming its file (base/library_table).
#pragma once

#include "modules/module_tables.h"

namespace qh::modules {

// Thread-safe; the module stays loaded until the process ends.
const AudioTable& audioModule();
const VideoTable& videoModule();
const CalendarTable& calendarModule();

}  // namespace qh::modules
