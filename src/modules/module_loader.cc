#include "modules/module_loader.h"

#include "base/library_table.h"

namespace qh::modules {
namespace {

// The modules lie beside the program module, which lies beside the executable.
template <class Table>
const Table& load(std::string_view file, const char* symbol) {
  return tableBeside<Table>(reinterpret_cast<const void*>(&audioModule), std::string(file).c_str(),
                            symbol);
}

}  // namespace

// A static's initialisation runs once, on one thread, and again on a later call if it threw.
const AudioTable& audioModule() {
  static const AudioTable& table = load<AudioTable>(kAudioModuleFile, kAudioTableSymbol);
  return table;
}

const VideoTable& videoModule() {
  static const VideoTable& table = load<VideoTable>(kVideoModuleFile, kVideoTableSymbol);
  return table;
}

const CalendarTable& calendarModule() {
  static const CalendarTable& table =
      load<CalendarTable>(kCalendarModuleFile, kCalendarTableSymbol);
  return table;
}

}  // namespace qh::modules
