/*
 * Hands out the platform as four function pointers, one per module, each with its table type, file
 * and symbol fixed at compile time.
 */
#include "modules/module_loader.h"

#include "base/library_table.h"
#include "modules/module_tables.h"

namespace qh::modules {
namespace {

// The modules lie beside the program module, which holds this function.
template <class Table, const char* file, const char* symbol>
const Table& fromModule() {
  return loadedTable<Table>(reinterpret_cast<const void*>(&loadedPlatform), file, symbol);
}

}  // namespace

const PlatformTables& loadedPlatform() {
  // Initialised once even when threads race here; it takes addresses without calling them, so no
  // module is loaded yet.
  static const PlatformTables platform{
      &fromModule<AudioTable, kAudioModuleFile, kAudioTableSymbol>,
      &fromModule<VideoTable, kVideoModuleFile, kVideoTableSymbol>,
      &fromModule<CalendarTable, kCalendarModuleFile, kCalendarTableSymbol>,
      &fromModule<PipeWireTable, kPipeWireModuleFile, kPipeWireTableSymbol>,
  };
  return platform;
}

}  // namespace qh::modules
