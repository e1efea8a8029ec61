/*
 * Turns the video flags' text into a checked VideoOptions, an empty optional when no video is
 * asked for, or an error message for the first bad flag. VideoOptions::parse drives the other
 * parsers here, checks each flag's value first and the flags' combination afterwards, and fills
 * its result only from values that passed.
 */
#include "capture_core/video_options.h"

#include "capture_core/path_text.h"

namespace qh {

std::optional<VideoTarget> VideoTarget::parse(std::string_view text) {
  if (text == "screen") return screen();
  auto pid = OptionText::parseInt32(text);
  // Zero and negative numbers are refused as well as text that is no number, which keeps pid 0 for
  // the screen target alone.
  if (!pid || *pid < 1) return std::nullopt;
  return window(*pid);
}

std::string_view rawValue(VideoQuality quality) {
  switch (quality) {
    case VideoQuality::p1080:
      return "1080p";
    case VideoQuality::p720:
      return "720p";
  }
  return "1080p";
}

std::optional<VideoQuality> videoQualityFromRaw(std::string_view raw) {
  for (VideoQuality quality : kAllVideoQualities) {
    // Searching through rawValue keeps both directions in step; a new quality must also join
    // kAllVideoQualities to be found.
    if (rawValue(quality) == raw) return quality;
  }
  return std::nullopt;
}

VideoOptions::ParseResult VideoOptions::parse(const OptionValues& values,
                                              const std::filesystem::path& wavPath,
                                              std::string_view workingDir) {
  if (values.empty()) return std::optional<VideoOptions>();
  VideoOptions options;
  if (auto it = values.find("--video-quality"); it != values.end()) {
    auto quality = videoQualityFromRaw(it->second);
    if (!quality) return VideoArgumentError{"--video-quality must be 1080p or 720p"};
    options.quality = *quality;
  }
  if (auto it = values.find("--video-fps"); it != values.end()) {
    auto fps = OptionText::parseInt64(it->second);
    if (!fps || (*fps != 15 && *fps != 30)) {
      return VideoArgumentError{"--video-fps must be 15 or 30"};
    }
    options.fps = *fps;
  }
  std::optional<VideoTarget> target;
  if (auto it = values.find("--video-target"); it != values.end()) {
    target = VideoTarget::parse(it->second);
    if (!target) return VideoArgumentError{"--video-target must be a process id or screen"};
  }
  auto out = values.find("--video-out");
  // Reached only after the other flags were checked: --video-fps 20 alone is an error, while
  // --video-fps 30 alone gives no options.
  if (out == values.end()) return std::optional<VideoOptions>();
  if (out->second.empty()) return VideoArgumentError{"--video-out needs a path"};
  if (!target) return VideoArgumentError{"--video-target is required with --video-out"};
  std::string mp4Path = PathText::absolute(out->second, workingDir);
  // Both sides are absolute by now and go through the same standardising, so the comparison
  // doesn't hang on how each was typed. The stored path stays the unstandardised one.
  if (PathText::standardised(wavPath.native()) == PathText::standardised(mp4Path)) {
    return VideoArgumentError{"--video-out must differ from --out"};
  }
  options.mp4Path = std::move(mp4Path);
  options.target = *target;
  return std::optional<VideoOptions>(std::move(options));
}

}  // namespace qh
