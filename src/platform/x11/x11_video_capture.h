// Screen capture on X11: windows through Composite (so a covered window still comes out whole),
// the screen as the primary output's rectangle of the root window, grabbed through MIT-SHM at
// the configured rate on the stream's own thread, with Damage telling changed pictures from
// idle ones and the XFixes cursor drawn in.
#pragma once

#include <memory>
#include <string>

#include "platform/video_capture.h"

namespace qh {

// `displayName` empty: $DISPLAY. Nothing connects until the first call.
std::unique_ptr<VideoCaptureService> makeX11CaptureService(std::string displayName = {});

}  // namespace qh
