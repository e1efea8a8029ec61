// The video module: the encoder (FFmpeg), the desktop's capture services (X11, the portal), the
// window list and what the desktop knows of processes.
#include "modules/module_tables.h"

namespace {

const qh::modules::VideoTable kTable{
    QH_VERSION,
    &qh::makeVideoEncoder,
    &qh::makeDesktopVideoCapture,
    &qh::makeDesktopWindowList,
    &qh::makeDesktopProcessInfo,
    &qh::probeScreenAccess,
    &qh::requestScreenCastAccess,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const qh::modules::VideoTable*
qh_video_module_table() {
  return &kTable;
}
