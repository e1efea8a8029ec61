/*
 * Judges a finished MP4 by running ffprobe and ffmpeg on it and by walking its top-level boxes,
 * then states the findings as GoogleTest expectations. expectPlayableMp4 checks structure, stream
 * parameters and timing against the result event. expectAudioIsTheWavMix passes the WAV's mix and
 * the decoded track to bestCorrelation. The small readers keep no state between calls and can be
 * used on their own.
 */
#include "tests/support/video_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/support/helper_run.h"
#include "tests/support/sound_server.h"
#include "tests/support/subprocess.h"

namespace qh::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
constexpr double kPi = 3.14159265358979323846;

}  // namespace

Json probeMp4(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error", "-of", "json"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path);
  auto r = run(argv, {.timeout = 60s});
  if (r.exitCode != 0) return Json();
  // With exceptions off, malformed output gives a discarded value instead of a throw; is_object()
  // is false for that and for null alike.
  return Json::parse(r.out, nullptr, false);
}

std::vector<std::string> topLevelBoxes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> types;
  for (;;) {
    unsigned char header[16];
    if (!in.read(reinterpret_cast<char*>(header), 8)) break;
    // Box sizes are big-endian and include the header: bytes 00 00 00 20 mean 32, so 24 bytes are
    // skipped to reach the next box.
    uint64_t size = (uint64_t(header[0]) << 24) | (uint64_t(header[1]) << 16) |
                    (uint64_t(header[2]) << 8) | header[3];
    types.emplace_back(reinterpret_cast<char*>(header + 4), 4);
    uint64_t headerSize = 8;
    // A size of 1 says that the real size is in the 64 bits after the type, which makes the header
    // 16 bytes long.
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(header + 8), 8)) break;
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
      headerSize = 16;
    }
    // Size 0 marks a box that runs to the end of the file, so nothing can follow it. A size below
    // the header's would move the read position backwards and could loop forever. The type is
    // already recorded in both cases.
    if (size == 0 || size < headerSize) break;
    in.seekg(static_cast<std::streamoff>(size - headerSize), std::ios::cur);
  }
  return types;
}

std::vector<double> videoFrameTimes(const std::string& path) {
  const Json frames =
      probeMp4(path, {"-select_streams", "v", "-show_entries", "packet=pts_time", "-show_packets"});
  std::vector<double> times;
  if (frames.is_object() && frames.contains("packets")) {
    for (const Json& p : frames["packets"])
      times.push_back(std::stod(p["pts_time"].get<std::string>()));
  }
  // Packets are listed in file order, which need not be presentation order.
  std::sort(times.begin(), times.end());
  return times;
}

std::vector<float> decodeMp4Audio(const std::string& path) {
  auto r = run({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "f32le", "-ac", "1", "-"},
               {.timeout = 60s});
  // The division drops an incomplete trailing sample. A run without output gives an empty vector,
  // which the length check in expectAudioIsTheWavMix rejects.
  std::vector<float> samples(r.out.size() / 4);
  std::memcpy(samples.data(), r.out.data(), samples.size() * 4);
  return samples;
}

WavMix readWavMix(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  WavMix w;
  // The reader relies on a plain 44-byte header followed by 16-bit stereo samples; a shorter file
  // yields rate 0 and no frames.
  if (bytes.size() < 44) return w;
  std::memcpy(&w.rate, &bytes[24], 4);
  for (size_t i = 44; i + 4 <= bytes.size(); i += 4) {
    int16_t l = 0, r = 0;
    std::memcpy(&l, &bytes[i], 2);
    std::memcpy(&r, &bytes[i + 2], 2);
    // Two channels at 16384 give 0.5 + 0.5 = 1.0; at 24576 the sum 1.5 is clipped to 1.0.
    w.mono.push_back(std::clamp(l / 32768.0f + r / 32768.0f, -1.0f, 1.0f));
  }
  return w;
}

std::pair<double, int> bestCorrelation(const std::vector<float>& a, const std::vector<float>& b,
                                       size_t from, size_t to, int maxLag) {
  // Lower than any correlation, so the first lag tried always replaces it.
  double best = -2;
  int bestLag = 0;
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = from; i < to && i < a.size(); ++i) {
      // A positive lag means that b runs late: a[i] is compared with b[i + lag]. Pairs outside b
      // are left out of all three sums, so the normalisation covers just the overlap.
      const int64_t j = int64_t(i) + lag;
      if (j < 0 || j >= int64_t(b.size())) continue;
      ab += double(a[i]) * b[static_cast<size_t>(j)];
      aa += double(a[i]) * a[i];
      bb += double(b[static_cast<size_t>(j)]) * b[static_cast<size_t>(j)];
    }
    // Silence on either side counts as 0 rather than dividing by zero. On a tie the strict
    // comparison below keeps the earlier, more negative lag.
    const double c = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
    if (c > best) {
      best = c;
      bestLag = lag;
    }
  }
  return {best, bestLag};
}

void writeChordWav(const std::string& path, double seconds, int rate) {
  std::vector<float> x(static_cast<size_t>(seconds * rate));
  // Whole frequencies without a common factor repeat together only once a second, and the
  // modulation at 0.7 to 1.9 Hz stretches that to 10 s. Within a search of a few milliseconds just
  // one lag can fit well.
  const double freqs[] = {211, 347, 563, 907, 1301};
  for (size_t n = 0; n < x.size(); ++n) {
    const double t = double(n) / rate;
    double v = 0;
    for (size_t k = 0; k < 5; ++k)
      v += std::sin(2 * kPi * freqs[k] * t + double(k)) *
           (0.6 + 0.4 * std::sin(2 * kPi * (0.7 + double(k) * 0.3) * t));
    // Five tones of amplitude at most 1 stay within 0.4 after scaling, so even two such channels
    // added together stay below readWavMix's clipping.
    x[n] = static_cast<float>(0.08 * v);
  }
  writeWav(path, x, rate);
}

Json expectPlayableMp4(const Json& result, const std::string& mp4, int64_t fps, int rate,
                       const std::string& context) {
  EXPECT_EQ(result["type"], "result");
  const Json video = result["video"];
  EXPECT_TRUE(video.is_object()) << result.dump() << "\n" << context;
  // EXPECT macros do not leave the function, so each step that later lines depend on needs its own
  // return.
  if (!video.is_object()) return video;
  EXPECT_EQ(video["path"], mp4);
  EXPECT_EQ(video["sha256"], sha256Of(mp4));

  const auto boxes = topLevelBoxes(mp4);
  const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  EXPECT_TRUE(moov != boxes.end() && mdat != boxes.end() && moov < mdat);

  const Json info = probeMp4(mp4, {"-show_streams", "-show_format"});
  EXPECT_TRUE(info.is_object() && info.contains("streams")) << "ffprobe failed";
  // The indexing below is unchecked on a const Json, so the count must be settled first. Video is
  // expected as stream 0 and audio as stream 1.
  if (!info.is_object() || !info.contains("streams") || info["streams"].size() != 2) {
    ADD_FAILURE() << "expected one video and one audio stream";
    return video;
  }
  const Json& v = info["streams"][0];
  const Json& a = info["streams"][1];
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["profile"], "High");
  EXPECT_EQ(v["has_b_frames"], 0);
  EXPECT_EQ(v["color_primaries"], "bt709");
  EXPECT_EQ(v["color_transfer"], "bt709");
  EXPECT_EQ(v["color_space"], "bt709");
  EXPECT_EQ(v["color_range"], "tv");
  EXPECT_EQ(v["width"], video["width"]);
  EXPECT_EQ(v["height"], video["height"]);
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_EQ(a["channels"], 1);
  EXPECT_EQ(a["sample_rate"], std::to_string(rate));

  // Lengths: the movie and the result agree within one frame.
  const double frameMs = 1000.0 / double(fps);
  // ffprobe prints the duration as a string in seconds: "12.5" becomes 12500 ms, and at 30
  // pictures a second it may differ from the result by 33.3 ms.
  const double movieMs = std::stod(info["format"]["duration"].get<std::string>()) * 1000;
  EXPECT_NEAR(movieMs, video["durationMs"].get<double>(), frameMs)
      << probeMp4(mp4, {"-show_streams", "-show_format"}).dump() << "\n"
      << context;

  // Key frames at most 2 s apart, and from the start.
  const Json keys = probeMp4(
      mp4, {"-select_streams", "v", "-skip_frame", "nokey", "-show_entries", "frame=pts_time"});
  // Starting at 0 holds the first key frame to the same limit, measured from the movie's start.
  double previous = 0;
  EXPECT_FALSE(keys["frames"].empty());
  for (const Json& f : keys["frames"]) {
    const double t = std::stod(f["pts_time"].get<std::string>());
    EXPECT_LE(t - previous, 2.0 + 1e-3);
    previous = t;
  }
  // After the last key frame come at most 2 s of pictures; the last picture then stands to the
  // movie's end, and a slow machine (two cores under TSan) may give none in its last half second.
  EXPECT_LE(movieMs / 1000 - previous, 2.0 + std::max(frameMs / 1000, 0.5));
  return video;
}

void expectAudioIsTheWavMix(const std::string& mp4, const std::string& wav, int rate) {
  const WavMix w = readWavMix(wav);
  const auto audio = decodeMp4Audio(mp4);
  // These asserts also protect the unsigned subtraction below and leave over half a second to
  // compare. At 48000 Hz the range starts at 48000 and ends beyond 72000.
  ASSERT_GT(w.frames(), size_t(2 * rate));
  ASSERT_GT(audio.size(), size_t(2 * rate));
  const size_t end = std::min(w.frames(), audio.size()) - static_cast<size_t>(rate / 2);
  const auto [correlation, lag] =
      bestCorrelation(w.mono, audio, static_cast<size_t>(rate), end, rate / 50);
  EXPECT_GT(correlation, 0.95);
  // The search reaches 20 ms either way but 1 ms is allowed: at 48000 Hz, 960 samples against 48.
  // A shifted track thus fails with its measured lag.
  EXPECT_LE(std::abs(lag), rate / 1000) << "lag " << lag << " samples";
}

}  // namespace qh::test
