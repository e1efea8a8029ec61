// The PipeWire module: a recording's devices over PipeWire's own protocol (libpipewire, no
// libpulse), chosen by the record runner where PipeWire manages the audio.
#include "base/library_table.h"
#include "modules/module_tables.h"

namespace {

const qh::PipeWireTable kTable{QH_VERSION, QH_PIPEWIRE_FACTORIES(QH_PLATFORM_TABLE_ENTRY)};

}  // namespace

QH_EXPORT_TABLE(qh_pipewire_module_table, kTable)
