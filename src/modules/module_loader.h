// The program's platform: each table loaded from its module beside the program module (the
// executable's folder) on first use, and kept for the life of the process. A module that is
// missing, does not load, or was built for another version is a fatal "internal" error naming
// its file (base/library_table).
#pragma once

#include "platform/platform.h"

namespace qh::modules {

// Any thread.
const PlatformTables& loadedPlatform();

}  // namespace qh::modules
