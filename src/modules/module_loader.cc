#include "modules/module_loader.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>

namespace qh::modules {
namespace {

template <class Table>
const Table& load(std::string_view file, const char* symbol) {
  const std::string path = modulePath(file);
  // Never closed: objects it made (and their code) live as long as the process.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw ModuleError("cannot load the module " + path + ": " + (why ? why : "unknown error"));
  }
  using Entry = const Table* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, symbol));
  const Table* table = entry ? entry() : nullptr;
  if (!table) throw ModuleError("the module " + path + " has no " + symbol);
  if (std::strcmp(table->version, QH_VERSION) != 0) {
    throw ModuleError("the module " + path + " is version " + table->version + ", not " +
                      QH_VERSION);
  }
  return *table;
}

}  // namespace

std::string modulePath(std::string_view file) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::string(file);
  return (self.parent_path() / file).string();
}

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
