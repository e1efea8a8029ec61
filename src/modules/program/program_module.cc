// The program module: the entry, the runners and everything they use, with the shared libraries
// and the other modules loaded by it. The executable loads it for every run but --help.
#include "base/library_table.h"
#include "helper/entry.h"
#include "modules/module_loader.h"
#include "modules/program_table.h"

namespace {

// The runners reach the platform through the modules beside this one.
[[noreturn]] void run(int argc, char** argv) {
  qh::runEntry(argc, argv, qh::modules::loadedPlatform());
}

const qh::modules::ProgramTable kTable{QH_VERSION, &run};

}  // namespace

QH_EXPORT_TABLE(qh_program_module_table, kTable)
