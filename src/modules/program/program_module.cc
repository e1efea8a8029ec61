// The program module: the entry, the runners and everything they use, with the shared libraries
// and the other modules loaded by it. The executable loads it for every run but --help.
#include <malloc.h>

#include "base/library_table.h"
#include "helper/entry.h"
#include "modules/module_loader.h"
#include "modules/program_table.h"

namespace {

// The runners reach the platform through the modules beside this one.
[[noreturn]] void run(int argc, char** argv) {
  // One heap for every thread: the threads of a run allocate little, and rarely at once, so an
  // arena each (with its own partly used pages) would only cost memory. Set before the first
  // thread starts.
  ::mallopt(M_ARENA_MAX, 1);
  qh::runEntry(argc, argv, qh::modules::loadedPlatform());
}

const qh::modules::ProgramTable kTable{QH_VERSION, &run};

}  // namespace

QH_EXPORT_TABLE(qh_program_module_table, kTable)
