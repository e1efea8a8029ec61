// Libraries loaded on first need: each exports one function that returns its table, a struct
// whose first member is the `const char* version` it was built for. They lie beside the shared
// library that loads them (in the build tree as in the installed folder).
#pragma once

namespace qh {

struct HelperError;

// Where a library that cannot be loaded is reported, when set: the program's fatal exit. The
// loads happen on whatever thread first needs the library, inside a C library's callback too,
// where no exception may pass. The handler does not return; without one (tests), the loader
// throws.
using LibraryFailureHandler = void (*)(const HelperError& error);
void setLibraryFailureHandler(LibraryFailureHandler handler);

// The table `symbol` returns from `file`, looked for in the folder of the loaded object that
// holds `anchor` (any function or object of the caller's library). Never unloaded. A file that
// cannot be loaded, lacks the symbol or is of another version is a HelperError "internal"
// naming it, given to the failure handler or thrown.
const void* loadTableBeside(const void* anchor, const char* file, const char* symbol);

template <class Table>
const Table& tableBeside(const void* anchor, const char* file, const char* symbol) {
  return *static_cast<const Table*>(loadTableBeside(anchor, file, symbol));
}

// The table of type `Table` (one library's), loaded by the first call and kept: what callers use.
// Any thread: a static's initialisation runs once, on one thread, and again on a later call if
// it threw.
template <class Table>
const Table& loadedTable(const void* anchor, const char* file, const char* symbol) {
  static const Table& table = tableBeside<Table>(anchor, file, symbol);
  return table;
}

}  // namespace qh

// Exports `table`, a constant of the library, as the function `symbol` its loader looks up.
#define QH_EXPORT_TABLE(symbol, table) \
  extern "C" __attribute__((visibility("default"))) decltype(&(table)) symbol() { return &(table); }
