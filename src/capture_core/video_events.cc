/*
 * Builds the video events and maps unavailability reasons to and from their text codes. Each
 * factory sets only the members its state uses, leaving the other optionals empty so that they are
 * not written.
 */
#include "capture_core/video_events.h"

namespace qh {

std::string_view rawValue(VideoUnavailableReason reason) {
  switch (reason) {
    case VideoUnavailableReason::permissionDenied:
      return "permission-denied";
    case VideoUnavailableReason::noWindow:
      return "no-window";
    case VideoUnavailableReason::encoderFailed:
      return "encoder-failed";
    case VideoUnavailableReason::unsupportedOS:
      return "unsupported-os";
    case VideoUnavailableReason::stoppedByUser:
      return "stopped-by-user";
  }
  // Reached only by a value outside the enumerators; the switch has no default case.
  return "encoder-failed";
}

std::optional<VideoUnavailableReason> videoUnavailableReasonFromRaw(std::string_view raw) {
  // Searching through rawValue keeps one table of spellings. A new reason must also join
  // kAllVideoUnavailableReasons, or its code will not be read back.
  for (VideoUnavailableReason reason : kAllVideoUnavailableReasons) {
    if (rawValue(reason) == raw) return reason;
  }
  return std::nullopt;
}

VideoEvent VideoEvent::recording(const VideoTarget& target, PixelSize size) {
  VideoEvent event;
  event.state = "recording";
  event.target = std::string(target.eventName());
  event.width = size.width;
  event.height = size.height;
  return event;
}

VideoEvent VideoEvent::unavailable(VideoUnavailableReason reason) {
  VideoEvent event;
  event.state = "unavailable";
  event.reason = std::string(rawValue(reason));
  return event;
}

VideoEvent VideoEvent::targetLost() {
  VideoEvent event;
  event.state = "target-lost";
  return event;
}

}  // namespace qh
