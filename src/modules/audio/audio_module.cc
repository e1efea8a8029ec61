// The audio module: the sound server's devices, capture streams and access (libpulse, which
// also reaches PipeWire's pulse server), with the echo canceller.
#include "modules/module_tables.h"

namespace {

const qh::modules::AudioTable kTable{
    QH_VERSION,
    &qh::makeSoundServerDevices,
    &qh::makeSoundServerCaptureStreams,
    &qh::probeSoundServerAccess,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const qh::modules::AudioTable*
qh_audio_module_table() {
  return &kTable;
}
