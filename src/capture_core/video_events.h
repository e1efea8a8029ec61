// What the video recorder tells the host: video events and the finished MP4's result, as
// plain values. Their JSON form is written with the other record-mode events.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture_core/video_options.h"
#include "capture_core/video_picture.h"

namespace qh {

// Why the video is not, or no longer, being recorded.
enum class VideoUnavailableReason {
  permissionDenied,
  noWindow,
  encoderFailed,
  unsupportedOS,  // reserved: no path of this program gives it
  stoppedByUser,
};

inline constexpr std::array<VideoUnavailableReason, 5> kAllVideoUnavailableReasons = {
    VideoUnavailableReason::permissionDenied, VideoUnavailableReason::noWindow,
    VideoUnavailableReason::encoderFailed, VideoUnavailableReason::unsupportedOS,
    VideoUnavailableReason::stoppedByUser};

// The code written in events and diagnostics: "permission-denied", "no-window", ...
std::string_view rawValue(VideoUnavailableReason reason);
// Exact match of a raw value.
std::optional<VideoUnavailableReason> videoUnavailableReasonFromRaw(std::string_view raw);

// One `"type":"video"` line. The optional members are written only when present.
struct VideoEvent {
  std::string type = "video";
  std::string state;                  // "recording", "unavailable" or "target-lost"
  std::optional<std::string> target;  // "window" or "screen" ("recording" only)
  std::optional<int64_t> width;       // encoded size ("recording" only)
  std::optional<int64_t> height;
  std::optional<std::string> reason;  // a VideoUnavailableReason code ("unavailable" only)

  // The target kind and the encoded size; a window target's pid is not included.
  static VideoEvent recording(const VideoTarget& target, PixelSize size);
  static VideoEvent unavailable(VideoUnavailableReason reason);
  static VideoEvent targetLost();

  friend bool operator==(const VideoEvent&, const VideoEvent&) = default;
};

// The finished MP4, reported once in the result event.
struct VideoResult {
  std::string path;  // absolute
  int64_t durationMs = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits of the finished file

  friend bool operator==(const VideoResult&, const VideoResult&) = default;
};

// The result event's `video` member: the object, or null when no MP4 was kept. It is always
// written, unlike other absent members.
struct NullableVideoResult {
  NullableVideoResult() = default;
  explicit NullableVideoResult(std::optional<VideoResult> value_) : value(std::move(value_)) {}

  std::optional<VideoResult> value;

  friend bool operator==(const NullableVideoResult&, const NullableVideoResult&) = default;
};

}  // namespace qh
