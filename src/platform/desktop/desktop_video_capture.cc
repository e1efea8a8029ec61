// The desktop's capture service as the record runner asks for it.
#include "platform/desktop/desktop_capture.h"
#include "platform/video_capture.h"
#include "platform/x11/x11_video_capture.h"

namespace qh {

std::shared_ptr<VideoCaptureService> makeDesktopVideoCapture(
    const VideoTarget& target, const std::function<void(std::string_view)>& diagnostic) {
  return makeDesktopCaptureService(
      target, [] { return std::shared_ptr<VideoCaptureService>(makeX11CaptureService()); },
      diagnostic);
}

}  // namespace qh
