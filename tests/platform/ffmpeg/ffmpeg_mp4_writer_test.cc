// The MP4 writer on the FFmpeg encoder, checked with ffprobe and with an independent decode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/unique_fd.h"
#include "capture_core/mp4_defragment.h"
#include "capture_core/mp4_layout.h"
#include "capture_engine/mp4_writer.h"
#include "tests/support/subprocess.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace qh {
namespace {

using namespace std::chrono_literals;

// Samples per second of the mono audio, so a block of 100 ms is kRate / 10 = 4800 samples.
constexpr int64_t kRate = 48000;
// Picture times and the end passed to finish are in nanoseconds: 6'400'000'000 comes back as a
// durationMs of 6400.
constexpr uint64_t kSecond = 1'000'000'000;

// Depends on the frame index alone, so consecutive blocks join without a phase jump and a test can
// compute the expected sample at any position again.
float tone(int64_t frame) {
  return static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(frame) / kRate));
}

// A picture with a bar that moves with `n`, so consecutive pictures differ.
VideoPicture picture(PixelSize size, int64_t n) {
  const auto w = static_cast<size_t>(size.width);
  const auto h = static_cast<size_t>(size.height);
  // Planar 4:2:0 in one buffer: w * h luma bytes, then two chroma planes of a quarter of that
  // each. For 640x360 that is 230400 + 57600 + 57600 = 345600 bytes. The fill of 128 leaves the
  // chroma neutral. Width and height must be even for the planes to fit.
  auto bytes = std::make_shared<std::vector<uint8_t>>(w * h * 3 / 2, 128);
  for (size_t r = 0; r < h; ++r) {
    for (size_t c = 0; c < w; ++c) {
      // The bar is 40 columns wide and moves 8 columns to the left per picture, wrapping at the
      // edge: for n = 1 it covers columns 0 to 31 and the last 8. The background runs from 16 to
      // at most 215, so the bar at 235 stands out in every row.
      const bool bar = (c + static_cast<size_t>(n) * 8) % w < 40;
      (*bytes)[r * w + c] = bar ? 235 : static_cast<uint8_t>(16 + (r * 200) / h);
    }
  }
  VideoPicture p;
  p.size = size;
  p.planes = {bytes->data(), bytes->data() + w * h, bytes->data() + w * h + w * h / 4};
  p.strides = {static_cast<int32_t>(w), static_cast<int32_t>(w / 2), static_cast<int32_t>(w / 2)};
  // The planes are raw pointers into the buffer. Sharing its ownership here keeps them valid after
  // this function has returned.
  p.storage = bytes;
  return p;
}

// A non-zero exit is recorded as a failure but does not stop the function; output that is not JSON
// then makes parse throw, which ends the test.
nlohmann::json probe(const std::string& path, const std::vector<std::string>& what) {
  std::vector<std::string> argv{"ffprobe", "-v", "error", "-of", "json"};
  argv.insert(argv.end(), what.begin(), what.end());
  argv.push_back(path);
  const auto result = test::run(argv, {.timeout = 60s});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return nlohmann::json::parse(result.out);
}

// Offers a picture until the encoder takes it (it never waits itself), within a bound.
void appendWaiting(MP4Writer& writer, const VideoPicture& p, uint64_t pts) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!writer.appendVideo(p, pts)) {
    // A failed writer would refuse the picture on every try, so this reports its own error at once
    // instead of the timeout.
    ASSERT_FALSE(writer.failed()) << writer.errorDescription();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the encoder took no picture";
    std::this_thread::sleep_for(1ms);
  }
}

// Feeds `seconds` of pictures at `fps` and the tone in 100 ms blocks, audio a little ahead.
void record(MP4Writer& writer, PixelSize size, int64_t fps, double seconds) {
  int64_t audioFrame = 0;
  const auto frames = static_cast<int64_t>(seconds * static_cast<double>(fps));
  for (int64_t n = 0; n < frames; ++n) {
    const uint64_t pts = static_cast<uint64_t>(n) * kSecond / static_cast<uint64_t>(fps);
    // Adds blocks until the next one would start more than 100 ms after the picture. At pts 0 the
    // blocks at 0 and 0.1 s go in; for 6 s at 30 fps the last picture is at 5.967 s, the last
    // block starts at 6.0 s, and the audio ends at 6.1 s.
    while (static_cast<uint64_t>(audioFrame) * kSecond / kRate <= pts + kSecond / 10) {
      std::vector<float> block(kRate / 10);
      for (size_t i = 0; i < block.size(); ++i)
        block[i] = tone(audioFrame + static_cast<int64_t>(i));
      writer.appendAudio(block, audioFrame);
      audioFrame += kRate / 10;
    }
    appendWaiting(writer, picture(size, n), pts);
  }
}

// The decoded mono audio of `path` (the edit list's priming already skipped by the decoder).
std::vector<float> decodeAudio(const std::string& path) {
  // Stays empty when the file does not open or has no audio stream, which callers notice by the
  // size.
  std::vector<float> out;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(format, nullptr);
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (index >= 0) {
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, format->streams[index]->codecpar);
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto receive = [&] {
      while (avcodec_receive_frame(context, frame) == 0) {
        // Reads plane 0 as float. That is the whole signal for mono audio from a decoder with
        // float output, such as FFmpeg's AAC decoder.
        const auto* data = reinterpret_cast<const float*>(frame->data[0]);
        out.insert(out.end(), data, data + frame->nb_samples);
      }
    };
    while (av_read_frame(format, packet) >= 0) {
      // Taking out all ready frames after each packet keeps the decoder able to accept the next
      // one.
      if (packet->stream_index == index && avcodec_send_packet(context, packet) == 0) receive();
      // Needed for packets of the other streams too, since av_read_frame hands over a new
      // reference each time.
      av_packet_unref(packet);
    }
    // A null packet starts draining: the decoder gives out the frames it still holds, which would
    // otherwise be missing from the end.
    avcodec_send_packet(context, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
  avformat_close_input(&format);
  return out;
}

std::unique_ptr<MP4Writer> writerFor(const MP4Writer::Config& config) {
  return MP4Writer::create(config, makeVideoEncoder);
}

class FFmpegMP4WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  }
  MP4Writer::Config config(const std::string& name, PixelSize size, int64_t fps) {
    VideoOptions options;
    options.fps = fps;
    options.mp4Path = dir_.file(name);
    return MP4Writer::Config::standard(options, size, SampleRate(kRate));
  }
  // The encoder's settings of a writer's config with another fragment length and room.
  static VideoEncoderSettings encoding(const MP4Writer::Config& c, double fragmentSeconds,
                                       int64_t indexReserveBytes = 0) {
    VideoEncoderSettings settings = c.encoding;
    settings.fragmentSeconds = fragmentSeconds;
    settings.indexReserveBytes = indexReserveBytes;
    return settings;
  }
  test::TempDir dir_;
};

TEST_F(FFmpegMP4WriterTest, AFinishedRecordingIsAFastStartH264AndAacMovie) {
  const PixelSize size{640, 360};
  auto writer = writerFor(config("call.mp4", size, 30));
  record(*writer, size, 30, 6.0);
  // The last picture is shown until the end, 6.4 s; the audio ends earlier.
  const auto finished = writer->finish(6'400'000'000, 3, 60);
  EXPECT_EQ(finished.durationMs, 6400);
  EXPECT_EQ(finished.fastStartError, std::nullopt);
  EXPECT_EQ(writer->videoFramesAppended(), 180);
  EXPECT_EQ(writer->audioFramesDropped(), 0);
  const std::string path = finished.mp4Path.string();
  EXPECT_EQ(MP4Layout(path).types(), (std::vector<std::string>{"ftyp", "moov", "mdat"}));

  const auto info = probe(path, {"-show_streams", "-show_format"});
  const auto& video = info["streams"][0];
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["profile"], "High");
  EXPECT_EQ(video["has_b_frames"], 0);
  EXPECT_EQ(video["width"], 640);
  EXPECT_EQ(video["height"], 360);
  EXPECT_EQ(video["color_primaries"], "bt709");
  EXPECT_EQ(video["color_transfer"], "bt709");
  EXPECT_EQ(video["color_space"], "bt709");
  EXPECT_EQ(video["color_range"], "tv");
  const auto& audio = info["streams"][1];
  EXPECT_EQ(audio["codec_name"], "aac");
  EXPECT_EQ(audio["sample_rate"], "48000");
  EXPECT_EQ(audio["channels"], 1);
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 6.4, 0.0005);
  EXPECT_NEAR(std::stod(video["duration"].get<std::string>()), 6.4, 0.0005);

  // The audio equals the input within the codec's error, starting on the timeline's zero.
  const std::vector<float> decoded = decodeAudio(path);
  ASSERT_GE(decoded.size(), static_cast<size_t>(5 * kRate));
  EXPECT_NEAR(static_cast<double>(decoded.size()), 6.1 * kRate, kRate * 0.11);
  double best = -1;
  int bestLag = 0;
  for (int lag = -96; lag <= 96; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (int64_t i = kRate; i < 5 * kRate; ++i) {
      const double x = tone(i);
      const double y = decoded[static_cast<size_t>(i + lag)];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    const double r = xy / std::sqrt(xx * yy);
    if (r > best) {
      best = r;
      bestLag = lag;
    }
  }
  EXPECT_GT(best, 0.99);
  EXPECT_LE(std::abs(bestLag), 48) << "more than 1 ms off";
}

TEST_F(FFmpegMP4WriterTest, KeyFramesComeAtMostTwoSecondsApartAlsoForRarePictures) {
  const PixelSize size{320, 240};
  struct Case {
    int64_t fps;
    uint64_t step;       // between pictures
    uint64_t lateEvery;  // every other step is this much longer, as a timer's tick may be
    uint64_t until;      // the last picture stays until the end, at 9 s
  } cases[] = {{15, kSecond / 15, 0, 9 * kSecond},
               {30, kSecond, 0, 9 * kSecond},
               {15, kSecond, kSecond / 1000, 9 * kSecond},
               {15, kSecond, 0, 6 * kSecond + kSecond / 2},
               // Pictures held up (a loaded machine): gaps and an end more than two
               // intervals after the last picture.
               {15, 5 * kSecond, 0, 9 * kSecond},
               {30, kSecond, 0, 2 * kSecond + 1}};
  for (const Case& c : cases) {
    auto writer = writerFor(config("keys.mp4", size, c.fps));
    int64_t n = 0;
    for (uint64_t pts = 0; pts < c.until; pts += c.step + (n % 2 ? c.lateEvery : 0)) {
      appendWaiting(*writer, picture(size, n++), pts);
    }
    const auto finished = writer->finish(9 * kSecond, 3, 60);
    const auto packets = probe(finished.mp4Path.string(),
                               {"-select_streams", "v", "-show_entries", "packet=pts_time,flags"});
    std::vector<double> keys;
    std::vector<double> times;
    for (const auto& p : packets["packets"]) {
      times.push_back(std::stod(p["pts_time"].get<std::string>()));
      if (p["flags"].get<std::string>().find('K') != std::string::npos)
        keys.push_back(times.back());
    }
    // A key frame that falls due never stands right beside a picture.
    std::sort(times.begin(), times.end());
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], 0.5 / static_cast<double>(c.fps))
          << "fps " << c.fps << " at " << times[i];
    }
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), 0.0);
    keys.push_back(9.0);
    for (size_t i = 1; i < keys.size(); ++i) {
      EXPECT_LE(keys[i] - keys[i - 1], 2.0001) << "fps " << c.fps << " at " << keys[i];
    }
  }
}

// A picture may reach the writer after the instant the recording ended: the movie still ends
// there, without it.
TEST_F(FFmpegMP4WriterTest, PicturesFromAfterTheEndAreLeftOut) {
  const PixelSize size{320, 240};
  auto writer = writerFor(config("late.mp4", size, 15));
  for (int64_t n = 0; n <= 39; ++n) {  // the last two at 2.53 and 2.6 s
    appendWaiting(*writer, picture(size, n), static_cast<uint64_t>(n) * kSecond / 15);
  }
  const auto finished = writer->finish(2 * kSecond + kSecond / 2, 3, 60);
  EXPECT_EQ(finished.durationMs, 2500);
  const auto info = probe(finished.mp4Path.string(), {"-show_format", "-show_packets"});
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 2.5, 0.0005);
  double last = 0;
  for (const auto& p : info["packets"]) {
    if (p["codec_type"] == "video") last = std::stod(p["pts_time"].get<std::string>());
  }
  EXPECT_LT(last, 2.5);
  EXPECT_GT(last, 2.4);
}

TEST_F(FFmpegMP4WriterTest, AFileCutOffWhileRecordingDecodesUpToItsLastFragment) {
  const PixelSize size{320, 240};
  auto writer = writerFor(config("cut.mp4", size, 30));
  record(*writer, size, 30, 12.0);
  // Two fragments (0-5 s and 5-10 s) are complete once the third has begun, in time.
  const std::string path = dir_.file("cut.mp4");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  size_t complete = 0;
  // The encoder writes on its own time, so the file is parsed again every 20 ms until both
  // fragments are there or the time is up.
  while (complete < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    const MP4Layout layout(path);
    complete = 0;
    // A fragment counts once its moof has an mdat right behind it. Comparing i + 1 with the size,
    // rather than i with size - 1, avoids unsigned wrap when there are no boxes yet.
    for (size_t i = 0; i + 1 < layout.boxes.size(); ++i) {
      if (layout.boxes[i].type == "moof" && layout.boxes[i + 1].type == "mdat") ++complete;
    }
  }
  ASSERT_GE(complete, 2u);
  // Copied before abandon() while the writer is still open, so the copy is what a process stopped
  // in mid-recording would leave.
  std::filesystem::copy_file(path, dir_.file("copy.mp4"));
  writer->abandon();

  const auto streams = probe(dir_.file("copy.mp4"), {"-count_frames", "-show_entries",
                                                     "stream=codec_type,nb_read_frames"});
  ASSERT_EQ(streams["streams"].size(), 2u);
  // Ten seconds at 30 fps.
  EXPECT_GE(std::stoi(streams["streams"][0]["nb_read_frames"].get<std::string>()), 300);
  // About 10 s of 1024-sample frames.
  EXPECT_GE(std::stoi(streams["streams"][1]["nb_read_frames"].get<std::string>()), 460);
}

TEST_F(FFmpegMP4WriterTest, AudioWithoutPicturesStillReachesTheFile) {
  const auto c = config("audio.mp4", {320, 240}, 30);
  auto encoder = makeVideoEncoder(encoding(c, 1.0));
  for (int64_t frame = 0; frame < 6 * kRate; frame += kRate / 10) {
    ASSERT_TRUE(encoder->waitForAudioRoom(std::chrono::steady_clock::now() + 10s));
    ASSERT_TRUE(encoder->appendAudio(std::vector<float>(kRate / 10, 0.1f), frame));
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    const auto types = MP4Layout(c.encoding.mp4Path).types();
    cut = std::find(types.begin(), types.end(), "moof") != types.end();
  }
  EXPECT_TRUE(cut) << "no fragment written while recording";
  encoder->cancel();
}

TEST_F(FFmpegMP4WriterTest, TheLaidOutMovieHoldsTheFragmentsSamplesUnchanged) {
  const PixelSize size{320, 240};
  const auto c = config("frag.mp4", size, 30);
  auto encoder = makeVideoEncoder(encoding(c, 1.0));
  int64_t audioFrame = 0;
  for (int64_t n = 0; n < 120; ++n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!encoder->videoReady()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(1ms);
    }
    // The first picture comes half a second after the start, as when the capture starts late.
    ASSERT_TRUE(encoder->appendVideo(picture(size, n),
                                     kSecond / 2 + static_cast<uint64_t>(n) * kSecond / 30));
    if (n % 3 == 0) {
      // 100 ms of audio every third picture, with a gap of 50 ms at 1 s.
      std::vector<float> block(kRate / 10, 0.25f);
      ASSERT_TRUE(encoder->waitForAudioRoom(std::chrono::steady_clock::now() + 10s));
      ASSERT_TRUE(encoder->appendAudio(block, audioFrame));
      audioFrame += kRate / 10 + (n == 30 ? kRate / 20 : 0);
    }
  }
  encoder->finish(4'600'000'000);
  ASSERT_TRUE(encoder->waitFinished(std::chrono::steady_clock::now() + 30s));
  ASSERT_EQ(encoder->status(), VideoEncoder::Status::completed);
  ASSERT_TRUE(MP4Layout(c.encoding.mp4Path).fragmented());

  const std::string out = dir_.file("laid-out.mp4");
  ASSERT_TRUE(MP4Defragment::rewrite(c.encoding.mp4Path, out));
  EXPECT_FALSE(MP4Defragment::rewrite(out, dir_.file("again.mp4"))) << "nothing to do twice";
  EXPECT_FALSE(std::filesystem::exists(dir_.file("again.mp4")));
  EXPECT_TRUE(MP4Layout(out).fastStart());
  const std::vector<std::string> what{"-show_entries",   "packet=stream_index,dts,flags",
                                      "-show_data_hash", "MD5",
                                      "-show_entries",   "packet=data_hash"};
  const auto before = probe(c.encoding.mp4Path.string(), what)["packets"];
  const auto after = probe(out, what)["packets"];
  ASSERT_EQ(before.size(), after.size());
  EXPECT_GT(after.size(), 150u);
  // The same bytes at the same times. The laid-out movie's edit list also marks the encoder's
  // priming for discarding ("D", with skip side data), which the fragments do not.
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i]["stream_index"], after[i]["stream_index"]) << i;
    EXPECT_EQ(before[i]["dts"], after[i]["dts"]) << i;
    EXPECT_EQ(before[i]["data_hash"], after[i]["data_hash"]) << i;
    EXPECT_EQ(before[i]["flags"].get<std::string>()[0], after[i]["flags"].get<std::string>()[0])
        << i;
  }
  const auto format = probe(out, {"-show_format"});
  EXPECT_NEAR(std::stod(format["format"]["duration"].get<std::string>()), 4.6, 0.0005);
  const auto first = probe(
      out, {"-select_streams", "v", "-show_entries", "packet=pts_time", "-read_intervals", "%+#1"});
  EXPECT_EQ(first["packets"][0]["pts_time"], "0.500000");
}

// Finishing in place gives the same movie as the copy, sample for sample, over recordings of
// several shapes; and the file before its last step is the fragmented movie still.
TEST_F(FFmpegMP4WriterTest, AMovieFinishedInPlaceIsTheCopysMovie) {
  struct Case {
    const char* name;
    PixelSize size;
    int64_t fps;
    int64_t pictures;
    uint64_t firstPictureNanos;
    bool audioGap;
  };
  const Case cases[] = {
      {"30 fps", {320, 240}, 30, 150, 0, false},
      {"15 fps, late pictures, a gap in the audio", {640, 360}, 15, 60, kSecond / 2, true},
      {"just over one fragment", {160, 120}, 15, 10, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto c = config("rec.mp4", k.size, k.fps);
    auto encoder = makeVideoEncoder(encoding(c, c.encoding.fragmentSeconds, 256 << 10));
    int64_t audioFrame = 0;
    for (int64_t n = 0; n < k.pictures; ++n) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!encoder->videoReady()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
      }
      const uint64_t pts =
          k.firstPictureNanos + static_cast<uint64_t>(n) * kSecond / static_cast<uint64_t>(k.fps);
      ASSERT_TRUE(encoder->appendVideo(picture(k.size, n), pts));
      while (static_cast<uint64_t>(audioFrame) * kSecond / kRate <= pts + kSecond / 10) {
        std::vector<float> block(kRate / 10);
        for (size_t i = 0; i < block.size(); ++i)
          block[i] = tone(audioFrame + static_cast<int64_t>(i));
        ASSERT_TRUE(encoder->waitForAudioRoom(std::chrono::steady_clock::now() + 10s));
        ASSERT_TRUE(encoder->appendAudio(block, audioFrame));
        audioFrame += kRate / 10 + (k.audioGap && n == k.pictures / 2 ? kRate / 20 : 0);
      }
    }
    const uint64_t end =
        k.firstPictureNanos +
        static_cast<uint64_t>(k.pictures) * kSecond / static_cast<uint64_t>(k.fps) + kSecond / 3;
    encoder->finish(end);
    ASSERT_TRUE(encoder->waitFinished(std::chrono::steady_clock::now() + 30s));
    ASSERT_EQ(encoder->status(), VideoEncoder::Status::completed);
    const std::string fragmented = dir_.file("fragmented.mp4"), copied = dir_.file("copied.mp4"),
                      inPlace = dir_.file("in-place.mp4");
    std::filesystem::remove(copied);
    std::filesystem::copy_file(c.encoding.mp4Path, fragmented,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(c.encoding.mp4Path, inPlace,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(MP4Defragment::rewrite(fragmented, copied));
    {
      UniqueFd fd(::open(inPlace.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(MP4Defragment::finishInPlace(inPlace, fd.get()));
    }
    EXPECT_EQ(MP4Layout(inPlace).types(),
              (std::vector<std::string>{"ftyp", "free", "moov", "mdat"}));
    EXPECT_EQ(std::filesystem::file_size(inPlace), std::filesystem::file_size(fragmented))
        << "nothing moved, nothing added";
    const std::vector<std::string> what{
        "-show_entries",   "packet=stream_index,pts,dts,duration,flags",
        "-show_data_hash", "MD5",
        "-show_entries",   "packet=data_hash"};
    EXPECT_EQ(probe(inPlace, what), probe(copied, what));
    EXPECT_EQ(probe(inPlace, {"-show_entries", "format=duration:stream=duration,nb_frames"}),
              probe(copied, {"-show_entries", "format=duration:stream=duration,nb_frames"}));

    // Its last step undone (the first 8 bytes of the old movie header back), the file is the
    // fragmented movie: what a crash before that step leaves.
    {
      const MP4Box moov = MP4Layout(fragmented).boxes[1];
      std::ifstream original(fragmented, std::ios::binary);
      original.seekg(static_cast<std::streamoff>(moov.offset));
      char head[8];
      original.read(head, 8);
      std::fstream undo(inPlace, std::ios::binary | std::ios::in | std::ios::out);
      undo.seekp(static_cast<std::streamoff>(moov.offset));
      undo.write(head, 8);
    }
    EXPECT_TRUE(MP4Layout(inPlace).fragmented());
    EXPECT_EQ(probe(inPlace, what), probe(fragmented, what));
  }
}

// The writer finishes a movie in place once it is large next to its room, and a short one by
// the copy, so that the short one keeps no unused room; both are the finished movie.
TEST_F(FFmpegMP4WriterTest, TheWriterFinishesALongMovieInPlaceAndAShortOneByCopy) {
  const PixelSize size{640, 360};
  struct Case {
    double seconds;
    std::vector<std::string> layout;
  };
  for (const Case& c :
       {Case{6.0, {"ftyp", "free", "moov", "mdat"}}, Case{0.3, {"ftyp", "moov", "mdat"}}}) {
    SCOPED_TRACE(c.seconds);
    auto cfg = config("call.mp4", size, 30);
    cfg.encoding.indexReserveBytes = 4 << 10;  // six seconds are far more than eight times this
    auto writer = writerFor(cfg);
    record(*writer, size, 30, c.seconds);
    const auto end = static_cast<uint64_t>(c.seconds * 1e9);
    const auto finished = writer->finish(end, 3, 60);
    EXPECT_EQ(finished.fastStartError, std::nullopt);
    EXPECT_EQ(MP4Layout(finished.mp4Path).types(), c.layout);
    const auto info = probe(finished.mp4Path.string(), {"-show_format"});
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()),
                static_cast<double>(finished.durationMs) / 1000, 0.0005);
    EXPECT_EQ(test::run({"ffmpeg", "-v", "error", "-i", finished.mp4Path.string(), "-fps_mode",
                         "passthrough", "-enc_time_base", "-1", "-f", "null", "-"})
                  .err,
              "");
  }
}

// A recording that left no room, or too little for its index, is left alone for the copy.
TEST_F(FFmpegMP4WriterTest, AMovieWithoutRoomIsNotFinishedInPlace) {
  for (const int64_t room : {int64_t{0}, int64_t{64}}) {
    SCOPED_TRACE(room);
    // Ten seconds need more than the 4 KiB a small room is rounded up to.
    const PixelSize size{320, 240};
    const auto c = config("small-room.mp4", size, 30);
    auto encoder = makeVideoEncoder(encoding(c, c.encoding.fragmentSeconds, room));
    for (int64_t n = 0; n < 300; ++n) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!encoder->appendVideo(picture(size, n), static_cast<uint64_t>(n) * kSecond / 30)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
      }
    }
    encoder->finish(10 * kSecond);
    ASSERT_TRUE(encoder->waitFinished(std::chrono::steady_clock::now() + 30s));
    const std::string before =
        test::run({"sha256sum", c.encoding.mp4Path.string()}).out.substr(0, 64);
    UniqueFd fd(::open(c.encoding.mp4Path.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_FALSE(MP4Defragment::finishInPlace(c.encoding.mp4Path, fd.get()));
    EXPECT_EQ(test::run({"sha256sum", c.encoding.mp4Path.string()}).out.substr(0, 64), before);
  }
}

}  // namespace
}  // namespace qh
