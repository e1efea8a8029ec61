// The video options of `record`: where, what, how sharp and how often.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "capture_core/option_text.h"

namespace qh {

// A window of one process (its meeting window is chosen later) or the whole display.
class VideoTarget {
 public:
  enum class Kind { window, screen };

  static VideoTarget window(int32_t pid) { return VideoTarget(Kind::window, pid); }
  static VideoTarget screen() { return VideoTarget(Kind::screen, 0); }

  // "screen", or a process id of at least 1; anything else gives nothing.
  static std::optional<VideoTarget> parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool isScreen() const { return kind_ == Kind::screen; }
  // The process id of a window target; 0 for the screen.
  int32_t pid() const { return pid_; }
  // "window" or "screen", as video events name the target.
  std::string_view eventName() const { return isScreen() ? "screen" : "window"; }

  friend bool operator==(const VideoTarget&, const VideoTarget&) = default;

 private:
  VideoTarget(Kind kind, int32_t pid) : kind_(kind), pid_(pid) {}
  Kind kind_;
  int32_t pid_;
};

enum class VideoQuality { p1080, p720 };

inline constexpr std::array<VideoQuality, 2> kAllVideoQualities = {VideoQuality::p1080,
                                                                   VideoQuality::p720};

// "1080p" or "720p".
std::string_view rawValue(VideoQuality quality);
// Exact match of a raw value.
std::optional<VideoQuality> videoQualityFromRaw(std::string_view raw);

struct VideoArgumentError {
  std::string message;
  friend bool operator==(const VideoArgumentError&, const VideoArgumentError&) = default;
};

struct VideoOptions {
  std::filesystem::path mp4Path;  // --video-out, absolute
  VideoTarget target = VideoTarget::screen();
  VideoQuality quality = VideoQuality::p1080;
  int64_t fps = 15;

  static constexpr std::array<std::string_view, 4> flags = {"--video-out", "--video-target",
                                                            "--video-quality", "--video-fps"};

  // Reads the video options of `values`; `wavPath` is the --out path made absolute and
  // `workingDir` the folder a relative --video-out is taken from (PathText::absolute). Nothing
  // when no --video-out was given.
  using ParseResult = std::variant<std::optional<VideoOptions>, VideoArgumentError>;
  static ParseResult parse(const OptionValues& values, const std::filesystem::path& wavPath,
                           std::string_view workingDir);

  friend bool operator==(const VideoOptions&, const VideoOptions&) = default;
};

}  // namespace qh
