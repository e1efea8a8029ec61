// A program module built for another version, for the loaders' tests.
#include "base/library_table.h"
#include "modules/program_table.h"

namespace {

const qh::modules::ProgramTable kTable{"0.0.0-other", nullptr};

}  // namespace

QH_EXPORT_TABLE(qh_program_module_table, kTable)
