// Loads the helper's modules from beside the executable, once per process, and hands out their
// tables. A module that is missing, does not load, or was built for another version is a
// ModuleError naming its file.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "modules/module_tables.h"

namespace qh::modules {

struct ModuleError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thread-safe; the module stays loaded until the process ends.
const AudioTable& audioModule();
const VideoTable& videoModule();
const CalendarTable& calendarModule();

// Where `file` is looked for: the folder of the running executable.
std::string modulePath(std::string_view file);

}  // namespace qh::modules
