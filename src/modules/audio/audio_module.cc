// The audio module: the sound server's devices, capture streams and access (libpulse, which
// also reaches PipeWire's pulse server), with the echo canceller.
#include "base/library_table.h"
#include "modules/module_tables.h"

namespace {

const qh::AudioTable kTable{QH_VERSION, QH_AUDIO_FACTORIES(QH_PLATFORM_TABLE_ENTRY)};

}  // namespace

QH_EXPORT_TABLE(qh_audio_module_table, kTable)
