// What every finished MP4 of a recording must be, checked with ffprobe and ffmpeg: H.264 High
// without B-frames in BT.709 video range, mono AAC at the session rate, the movie header
// before the media data, as long as the WAV and the result say, a key frame at least every
// 2 s; and the tools for looking inside (frame times, decoded audio and pictures, the WAV).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qh::test {

// ffprobe's JSON for `path` with `args`; null when ffprobe failed.
nlohmann::json probeMp4(const std::string& path, const std::vector<std::string>& args);
// The top-level box types of an MP4 file, in order.
std::vector<std::string> topLevelBoxes(const std::string& path);
// Presentation times of every video packet, sorted.
std::vector<double> videoFrameTimes(const std::string& path);
// The MP4's audio, decoded to mono floats at its own rate.
std::vector<float> decodeMp4Audio(const std::string& path);

struct WavMix {
  uint32_t rate = 0;
  std::vector<float> mono;  // left + right, clipped: the session's mix
  size_t frames() const { return mono.size(); }
};
WavMix readWavMix(const std::string& path);

// Normalised cross-correlation of b against a at the best lag in [-maxLag, maxLag] samples,
// over a's [from, to): the correlation and the lag.
std::pair<double, int> bestCorrelation(const std::vector<float>& a, const std::vector<float>& b,
                                       size_t from, size_t to, int maxLag);
// A signal without a short period (a few incommensurate tones, slowly modulated), as a WAV.
void writeChordWav(const std::string& path, double seconds, int rate);

// The checks above for the result event `result` of a recording into `mp4` at `fps` pictures a
// second and `rate` Hz, as GoogleTest expectations. Returns the result's `video`.
nlohmann::json expectPlayableMp4(const nlohmann::json& result, const std::string& mp4, int64_t fps,
                                 int rate, const std::string& context = {});
// The MP4's sound is the WAV's mono mix on the same timeline (correlation above 0.95 within a
// millisecond), between the first second and the end of the shorter of the two.
void expectAudioIsTheWavMix(const std::string& mp4, const std::string& wav, int rate);

}  // namespace qh::test
