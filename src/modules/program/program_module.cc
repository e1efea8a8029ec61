// The program module: the entry, the runners and everything they use, with the shared libraries
// and the other modules loaded by it. The executable loads it for every run but --help.
#include "helper/entry.h"
#include "modules/program_table.h"

namespace {

const qh::modules::ProgramTable kTable{
    QH_VERSION,
    &qh::runEntry,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const qh::modules::ProgramTable*
qh_program_module_table() {
  return &kTable;
}
