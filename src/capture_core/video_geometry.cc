/*
 * Computes encoded sizes and bitrates, picks a process's window and decides which applications a
 * screen capture omits. Sizing and video bitrate read the same quality table, so the bound that
 * limits a picture is also the reference its bitrate is scaled against. Nothing is kept between
 * calls.
 */
#include "capture_core/video_geometry.h"

#include <algorithm>
#include <cmath>

namespace qh {
namespace {

struct QualityTable {
  int64_t maxWidth;
  int64_t maxHeight;
  int64_t referencePixels;
  int64_t referenceBitrate;
};

QualityTable table(VideoQuality quality) {
  switch (quality) {
    case VideoQuality::p720:
      return {1280, 720, int64_t{1280} * 720, 1'200'000};
    case VideoQuality::p1080:
      break;
  }
  return {1920, 1080, int64_t{1920} * 1080, 2'500'000};
}

// The encoder needs even sizes of at least 2.
int64_t evenAtLeastTwo(int64_t value) { return value < 3 ? 2 : value & ~int64_t{1}; }

// Converts a non-negative double to int64_t without overflow.
int64_t floorToInt(double value) {
  // Converting an out-of-range double to an integer is undefined, so large values, infinity and
  // NaN are caught first; 9.0e18 lies just below the int64_t maximum.
  if (!(value < 9.0e18)) return INT64_MAX;
  return static_cast<int64_t>(std::floor(value));
}

}  // namespace

namespace VideoSizing {

PixelSize fit(double width, double height, int64_t maxWidth, int64_t maxHeight) {
  // `!(x >= 1)` also catches NaN.
  if (!std::isfinite(width) || !(width >= 1) || !std::isfinite(height) || !(height >= 1)) {
    return {2, 2};
  }
  // The tighter bound wins, and starting from 1.0 prevents enlarging. In 1920x1080, a 3840x1080
  // source gets scale 0.5 and becomes 1920x540; 1001x701 keeps scale 1 and is only rounded down to
  // 1000x700.
  double scale = std::min(static_cast<double>(maxWidth) / width, 1.0);
  scale = std::min(static_cast<double>(maxHeight) / height, scale);
  // A bound of 0 or less gives a scale of 0 or less: clamp before the conversion.
  scale = std::max(scale, 0.0);
  return {evenAtLeastTwo(floorToInt(width * scale)), evenAtLeastTwo(floorToInt(height * scale))};
}

PixelSize fit(double width, double height, VideoQuality quality) {
  const QualityTable t = table(quality);
  return fit(width, height, t.maxWidth, t.maxHeight);
}

}  // namespace VideoSizing

namespace VideoBitrate {

int64_t video(PixelSize size, int64_t fps, VideoQuality quality) {
  const QualityTable t = table(quality);
  const double pixels = static_cast<double>(size.width) * static_cast<double>(size.height);
  double ratio = pixels / static_cast<double>(t.referencePixels);
  // At 1080p, 640x360 is about 0.11 of the reference pixels and is raised to 0.25, giving 625
  // kbit/s at 15 fps. At 30 fps that becomes 937.5, which rounds to 938000 bits per second.
  ratio = ratio < 0.25 ? 0.25 : std::min(ratio, 1.0);
  const double fpsFactor = fps >= 30 ? 1.5 : 1.0;
  const double kbps = ratio * static_cast<double>(t.referenceBitrate) * fpsFactor / 1000.0;
  return static_cast<int64_t>(std::round(kbps)) * 1000;
}

int64_t audio(int64_t sampleRate) { return sampleRate <= 16000 ? 32'000 : 64'000; }

}  // namespace VideoBitrate

namespace WindowSelection {

std::optional<WindowCandidate> pick(const std::vector<WindowCandidate>& candidates, int32_t pid) {
  std::optional<WindowCandidate> kept;
  for (const WindowCandidate& c : candidates) {
    // Written as ">=" so that NaN does not qualify.
    const bool qualifies = c.pid == pid && c.isOnScreen && c.layer == 0 && c.width >= minWidth &&
                           c.height >= minHeight;
    if (!qualifies) continue;
    // The strict comparison keeps the earlier window when areas are equal.
    if (!kept || c.width * c.height > kept->width * kept->height) kept = c;
  }
  return kept;
}

}  // namespace WindowSelection

namespace ScreenExclusion {

bool excludes(int32_t pid, const std::optional<std::string>& appId, int32_t ownPid,
              int32_t parentPid) {
  if (pid == ownPid) return true;
  // A parent pid of 0 or 1 is ignored, so an orphaned process does not exclude init. Both pid
  // tests precede the id test because they must work without an app id.
  if (parentPid >= 2 && pid == parentPid) return true;
  if (!appId) return false;
  std::string lower = *appId;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) {
    // Only ASCII letters are folded, which makes the result independent of the locale.
    return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  });
  if (lower == bundlePrefix) return true;
  // The dot limits the prefix match to real sub-ids, not longer names that merely begin alike.
  return lower.size() > bundlePrefix.size() && lower.starts_with(bundlePrefix) &&
         lower[bundlePrefix.size()] == '.';
}

}  // namespace ScreenExclusion

}  // namespace qh
