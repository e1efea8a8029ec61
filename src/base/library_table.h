// Libraries loaded on first need: each exports one function that returns its table, a struct
// whose first member is the `const char* version` it was built for. They lie beside the shared
// library that loads them (in the build tree as in the installed folder).
#pragma once

namespace qh {

// The table `symbol` returns from `file`, looked for in the folder of the loaded object that
// holds `anchor` (any function or object of the caller's library). Never unloaded. Throws
// HelperError "internal" naming the file when it cannot be loaded, lacks the symbol or is of
// another version.
const void* loadTableBeside(const void* anchor, const char* file, const char* symbol);

template <class Table>
const Table& tableBeside(const void* anchor, const char* file, const char* symbol) {
  return *static_cast<const Table*>(loadTableBeside(anchor, file, symbol));
}

}  // namespace qh
