// Decisions made before a video capture starts: the encoded size, the encoders' bitrates, the
// meeting window of a process and the applications a screen capture leaves out. Pure functions
// over plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_core/video_options.h"
#include "capture_core/video_picture.h"

namespace qh {

// One window as the selection sees it, built from the platform's window list. Sizes are in
// points (one point is one pixel on X11); `pid` is -1 for a window without an owner.
struct WindowCandidate {
  uint32_t windowID = 0;
  int32_t pid = -1;
  double width = 0;
  double height = 0;
  bool isOnScreen = false;
  int64_t layer = 0;  // 0 for ordinary application windows

  friend bool operator==(const WindowCandidate&, const WindowCandidate&) = default;
};

namespace VideoSizing {

// Scales `width` x `height` down into `maxWidth` x `maxHeight`, keeping the aspect ratio and
// never enlarging. Both results are even and at least 2; a size that is not finite or below 1
// gives 2x2.
PixelSize fit(double width, double height, int64_t maxWidth, int64_t maxHeight);
// The same within the quality's bound (1920x1080 or 1280x720).
PixelSize fit(double width, double height, VideoQuality quality);

}  // namespace VideoSizing

namespace VideoBitrate {

// Average H.264 bitrate in bits per second: the quality's reference bitrate scaled by the pixel
// count (between a quarter and the whole of the reference), half again from 30 fps. Always whole
// kilobits.
int64_t video(PixelSize size, int64_t fps, VideoQuality quality);
// AAC bitrate: 32 kbit/s up to 16 kHz, else 64 kbit/s.
int64_t audio(int64_t sampleRate);

}  // namespace VideoBitrate

namespace WindowSelection {

inline constexpr double minWidth = 160.0;
inline constexpr double minHeight = 120.0;

// The largest ordinary on-screen window of `pid` of at least minWidth x minHeight; between
// windows of equal area the earlier one.
std::optional<WindowCandidate> pick(const std::vector<WindowCandidate>& candidates, int32_t pid);

}  // namespace WindowSelection

namespace ScreenExclusion {

// The host application's id (lower case); its sub-ids ("<id>.<more>") belong to it too.
inline constexpr std::string_view bundlePrefix = QH_HOST_BUNDLE_ID;

// True for this program, its parent (when the parent is a real process, pid 2 or more) and the
// host application with its sub-ids, matched case-insensitively.
bool excludes(int32_t pid, const std::optional<std::string>& appId, int32_t ownPid,
              int32_t parentPid);

}  // namespace ScreenExclusion

}  // namespace qh
