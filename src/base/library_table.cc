/*
 * Loads a companion library from the folder of the object that holds the anchor and returns its
 * table. The file is checked before the dynamic loader maps it, and the version before the table
 * is handed out. Failures found on the way go first to the installed handler, if there is one, and
 * are otherwise thrown.
 */
#include "base/library_table.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/elf_file.h"
#include "base/helper_error.h"

namespace qh {
namespace {

std::atomic<LibraryFailureHandler> failureHandler{nullptr};

[[noreturn]] void fail(const std::string& message) {
  const HelperError error("internal", message);
  if (LibraryFailureHandler handler = failureHandler.load()) handler(error);
  throw error;
}

}  // namespace

void setLibraryFailureHandler(LibraryFailureHandler handler) { failureHandler.store(handler); }

const void* loadTableBeside(const void* anchor, const char* file, const char* symbol) {
  Dl_info self{};
  std::filesystem::path path = file;
  if (::dladdr(anchor, &self) != 0 && self.dli_fname) {
    path = std::filesystem::path(self.dli_fname).parent_path() / file;
  }
  if (const char* problem = elfFileProblem(path.c_str())) {
    fail("cannot load the module " + path.string() + ": " + problem);
  }
  // RTLD_NOW binds functions here, so an unresolved one is reported as a load failure instead of
  // ending the process at its first call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    fail("cannot load the module " + path.string() + ": " + (why ? why : "unknown error"));
  }
  using Entry = const void* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, symbol));
  const void* table = entry ? entry() : nullptr;
  if (!table) fail("the module " + path.string() + " has no " + symbol);
  // The version is the table's first member.
  const char* version = *static_cast<const char* const*>(table);
  if (std::strcmp(version, QH_VERSION) != 0) {
    fail("the module " + path.string() + " is version " + version + ", not " + QH_VERSION);
  }
  return table;
}

}  // namespace qh
