// The video module: the encoder (FFmpeg), the desktop's capture services (X11, the portal), the
// window list and what the desktop knows of processes.
#include "base/library_table.h"
#include "modules/module_tables.h"

namespace {

const qh::VideoTable kTable{QH_VERSION, QH_VIDEO_FACTORIES(QH_PLATFORM_TABLE_ENTRY)};

}  // namespace

QH_EXPORT_TABLE(qh_video_module_table, kTable)
