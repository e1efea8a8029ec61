/*
 * Drives MP4Writer against a scripted encoder, so its queueing, timing, file handling and error
 * texts can be checked without encoding anything. The fixture gives each test its own folder and
 * hands the writer a factory for the fake. The fake and the test share one state object: the test
 * flips readiness, status and outcome there while the writer runs, then reads back what reached
 * the encoder. A test that needs a second writer must replace that state before making it, because
 * the fake keeps the pointer it was built with. Real bytes on disk are used for checks on the file
 * and its box order.
 */
#include "capture_engine/mp4_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "capture_core/mp4_layout.h"
#include "tests/capture_core/mp4_test_boxes.h"

namespace qh {
namespace {

namespace mp4 = test::mp4;
using Status = VideoEncoder::Status;

// What the fake encoder was told, shared with the test after the writer took the encoder.
struct FakeState {
  // Tests also set this directly in mid-run to make the encoder look failed; error stays empty
  // unless a test fills it.
  Status status = Status::writing;
  std::optional<EncoderError> error;
  bool videoReady = true;
  bool audioReady = true;
  bool completes = true;  // finish() completes at once; else never
  Status finishStatus = Status::completed;
  // Empty means finish() leaves the constructor's small file as it is.
  mp4::Bytes fileOnFinish;  // written to the url when finishing
  std::vector<uint64_t> videoPts;
  std::vector<std::pair<int64_t, size_t>> audio;  // start, count
  std::optional<uint64_t> finishedAt;
  bool cancelled = false;
};

// Accepts whatever it is given and records it, without looking at the readiness flags itself. A
// refusal or a drop seen in a test is therefore the writer's decision, made from videoReady(),
// audioReady() or status().
class FakeEncoder final : public VideoEncoder {
 public:
  FakeEncoder(std::shared_ptr<FakeState> state, std::filesystem::path url)
      : s_(std::move(state)), url_(std::move(url)) {
    // Puts a file at the path at once, so tests can tell whether the writer later keeps, rewrites
    // or removes it.
    mp4::writeFile(url_, mp4::cat({mp4::ftyp(), mp4::box("moov")}));
  }
  Status status() const override { return s_->status; }
  std::optional<EncoderError> error() const override { return s_->error; }
  bool videoReady() const override { return s_->videoReady; }
  bool appendVideo(const VideoPicture&, uint64_t pts) override {
    s_->videoPts.push_back(pts);
    return true;
  }
  bool audioReady() const override { return s_->audioReady; }
  bool appendAudio(std::vector<float> samples, int64_t start) override {
    // Keeps only the start and the length; the samples themselves are discarded, so no test here
    // can check audio content.
    s_->audio.push_back({start, samples.size()});
    return true;
  }
  bool waitForAudioRoom(std::chrono::steady_clock::time_point deadline) override {
    // Sleeps through the whole deadline when there is no room, so tests that reach this pass short
    // waits such as 0.05 s.
    if (!s_->audioReady) std::this_thread::sleep_until(deadline);
    return s_->audioReady;
  }
  // Records the end time even when it will never complete. In that case the status stays unchanged
  // and waitFinished() runs into its deadline. Otherwise the file is written before the status
  // changes, so a completed status implies the final bytes are there.
  void finish(uint64_t endNanos) override {
    s_->finishedAt = endNanos;
    if (!s_->completes) return;
    if (!s_->fileOnFinish.empty()) mp4::writeFile(url_, s_->fileOnFinish);
    s_->status = s_->finishStatus;
  }
  bool waitFinished(std::chrono::steady_clock::time_point deadline) override {
    if (!s_->completes) std::this_thread::sleep_until(deadline);
    return s_->completes;
  }
  void cancel() override {
    s_->cancelled = true;
    s_->status = Status::cancelled;
  }

 private:
  std::shared_ptr<FakeState> s_;
  std::filesystem::path url_;
};

class MP4WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and tests apart. The folder is only cleared
    // here, not created, and the target lies one level further down.
    dir_ = std::filesystem::temp_directory_path() /
           ("qh-mp4-writer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    url_ = dir_ / "sub" / "call.mp4";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The factory reads state_ when it is called, so whatever object the fixture holds at that
  // moment is the one the fake shares.
  std::unique_ptr<MP4Writer> make(int64_t rate = 16000) {
    MP4Writer::Config config;
    config.encoding.mp4Path = url_;
    config.encoding.size = {640, 480};
    config.encoding.fps = 15;
    config.encoding.videoBitrate = 1'000'000;
    config.encoding.audioSampleRate = SampleRate(static_cast<uint32_t>(rate));
    config.encoding.audioBitrate = 32'000;
    return MP4Writer::create(config, [this](const VideoEncoderSettings& settings) {
      EXPECT_EQ(settings.mp4Path, url_);
      return std::make_unique<FakeEncoder>(state_, settings.mp4Path);
    });
  }

  // The planes point at a static byte so they outlive the returned picture. One byte is far less
  // than 640x480 needs, which works only because the fake never reads the pixels.
  static VideoPicture picture() {
    static const uint8_t bytes[1] = {};
    VideoPicture p;
    p.size = {640, 480};
    p.planes = {bytes, bytes, bytes};
    return p;
  }

  std::filesystem::path dir_;
  std::filesystem::path url_;
  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
};

TEST_F(MP4WriterTest, CreateMakesTheFolderAndReplacesAnOldFile) {
  std::filesystem::create_directories(url_.parent_path());
  mp4::writeFile(url_, mp4::Bytes(1000, 7));
  auto writer = make();
  EXPECT_EQ(std::filesystem::file_size(url_), mp4::cat({mp4::ftyp(), mp4::box("moov")}).size());
}

// Open errors show the encoder's message and code, start errors add a prefix, and the stages
// between them replace the message with a fixed text.
TEST_F(MP4WriterTest, SetupFailuresGiveTheirTextsAndLeaveNoFile) {
  using Stage = VideoEncoderSetupError::Stage;
  struct Case {
    Stage stage;
    const char* text;
  } cases[] = {
      {Stage::open, "avio_open: Permission denied -13"},
      {Stage::videoSettings, "H.264 settings rejected"},
      {Stage::audioSettings, "AAC settings rejected"},
      {Stage::tracks, "cannot add the MP4 tracks"},
      {Stage::start, "start: avio_open: Permission denied -13"},
  };
  for (const Case& c : cases) {
    MP4Writer::Config config;
    config.encoding.mp4Path = url_;
    try {
      MP4Writer::create(
          config, [&](const VideoEncoderSettings& settings) -> std::unique_ptr<VideoEncoder> {
            // Leaves a partial file before throwing, so the check that nothing exists afterwards
            // has something to prove.
            mp4::writeFile(settings.mp4Path, mp4::ftyp());
            throw VideoEncoderSetupError{c.stage, {"avio_open: Permission denied", -13}};
          });
      ADD_FAILURE() << c.text;
    } catch (const MP4Writer::WriterError& e) {
      EXPECT_EQ(e.description, c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(url_)) << c.text;
  }
}

TEST_F(MP4WriterTest, PicturesNeedStrictlyIncreasingTimesAndARoomyEncoder) {
  auto writer = make();
  EXPECT_TRUE(writer->appendVideo(picture(), 1000));
  EXPECT_FALSE(writer->appendVideo(picture(), 1000)) << "same time";
  EXPECT_FALSE(writer->appendVideo(picture(), 999)) << "earlier time";
  EXPECT_EQ(writer->videoFramesDropped(), 0) << "refused times are counted nowhere";
  state_->videoReady = false;
  EXPECT_FALSE(writer->appendVideo(picture(), 2000));
  EXPECT_EQ(writer->videoFramesDropped(), 1);
  state_->videoReady = true;
  // The picture dropped at 2000 did not advance the last accepted time, so the same time is still
  // valid on the retry.
  EXPECT_TRUE(writer->appendVideo(picture(), 2000));
  EXPECT_EQ(writer->videoFramesAppended(), 2);
  EXPECT_EQ(writer->lastVideoPTSNanos(), 2000u);
  EXPECT_EQ(state_->videoPts, (std::vector<uint64_t>{1000, 2000}));
  state_->status = Status::failed;
  EXPECT_FALSE(writer->appendVideo(picture(), 3000));
  EXPECT_EQ(writer->videoFramesDropped(), 1) << "a failed encoder counts nothing";
  EXPECT_TRUE(writer->failed());
}

// 160 blocks of 1600 make 256,000 frames, while 15 s at 16 kHz hold 240,000. The 10 oldest blocks
// go, which is 16,000 frames, so 150 blocks remain and the first of them starts at frame 16,000.
TEST_F(MP4WriterTest, PendingAudioKeepsTheNewestFifteenSeconds) {
  auto writer = make(16000);
  state_->audioReady = false;
  // 16 s in blocks of 100 ms.
  for (int64_t block = 0; block < 160; ++block) {
    writer->appendAudio(std::vector<float>(1600), block * 1600);
  }
  EXPECT_EQ(writer->pendingAudioCount(), 240'000);
  EXPECT_EQ(writer->audioFramesDropped(), 16'000);
  EXPECT_EQ(writer->audioFramesAppended(), 0);
  // Room again: the next picture drains the queue, oldest first.
  state_->audioReady = true;
  EXPECT_TRUE(writer->appendVideo(picture(), 1));
  EXPECT_EQ(writer->pendingAudioCount(), 0);
  EXPECT_EQ(writer->audioFramesAppended(), 240'000);
  ASSERT_EQ(state_->audio.size(), 150u);
  EXPECT_EQ(state_->audio.front().first, 16'000);
}

TEST_F(MP4WriterTest, AudioStillPendingAfterTheWaitIsDroppedNotWritten) {
  auto writer = make(16000);
  state_->audioReady = false;
  writer->appendAudio(std::vector<float>(8000), 0);
  // The second argument bounds the wait for audio room and the third the wait for the encoder to
  // complete, both in seconds.
  const auto finished = writer->finish(1'000'000'000, 0.05, 1);
  EXPECT_EQ(writer->audioFramesDropped(), 8000);
  EXPECT_EQ(writer->audioFramesAppended(), 0);
  EXPECT_EQ(writer->pendingAudioCount(), 0);
  EXPECT_TRUE(state_->audio.empty());
  EXPECT_EQ(finished.durationMs, 1000);
}

// With audio to frame 3,012,000 at 48 kHz the sound ends at 62.75 s, past the 62.5 s end, so the
// movie lasts 62,750 ms. 47 frames are under one millisecond and truncate to 0.
TEST_F(MP4WriterTest, TheMovieRunsToTheLaterOfTheAudioAndTheEnd) {
  struct Case {
    uint64_t endNanos;
    int64_t audioEndFrame;  // at 48 kHz
    int64_t durationMs;
  } cases[] = {
      {62'500'000'000, 2'988'000, 62'500},  // audio ends at 62.25 s
      {62'500'000'000, 3'012'000, 62'750},  // audio ends at 62.75 s
      {62'500'999'999, 0, 62'500},          // truncated toward zero
      {0, 47, 0},
  };
  for (const Case& c : cases) {
    state_ = std::make_shared<FakeState>();
    auto writer = make(48000);
    // The last block decides where the audio ends.
    const int64_t count = std::min<int64_t>(c.audioEndFrame, 1000);
    // A single block placed just before the end frame is enough, for example start 2,987,000 with
    // 1000 samples; an end of 0 gives an empty block.
    writer->appendAudio(std::vector<float>(static_cast<size_t>(count)), c.audioEndFrame - count);
    const auto finished = writer->finish(c.endNanos, 3, 60);
    EXPECT_EQ(finished.durationMs, c.durationMs) << c.endNanos << " " << c.audioEndFrame;
    // The encoder gets the truncated time too: 62,500,999,999 ns reaches it as 62,500,000,000.
    EXPECT_EQ(state_->finishedAt, static_cast<uint64_t>(c.durationMs) * 1'000'000);
    EXPECT_EQ(finished.size, (PixelSize{640, 480}));
    EXPECT_EQ(finished.mp4Path, url_);
  }
}

TEST_F(MP4WriterTest, AFastStartFileIsLeftUntouched) {
  const mp4::Bytes file = mp4::cat({mp4::ftyp(), mp4::box("moov", mp4::trak(mp4::stco({44}))),
                                    mp4::box("mdat", mp4::pattern(64, 3))});
  state_->fileOnFinish = file;
  auto writer = make();
  const auto finished = writer->finish(2'000'000'000, 3, 60);
  EXPECT_EQ(finished.fastStartError, std::nullopt);
  EXPECT_EQ(mp4::readFile(url_), file);
  EXPECT_FALSE(std::filesystem::exists(url_.string() + ".faststart"));
}

TEST_F(MP4WriterTest, AMovieHeaderAtTheEndIsMovedToTheFront) {
  const mp4::Bytes mdat = mp4::box("mdat", mp4::pattern(64, 3));
  state_->fileOnFinish =
      mp4::cat({mp4::ftyp(), mdat, mp4::box("moov", mp4::trak(mp4::stco({36})))});
  auto writer = make();
  const auto finished = writer->finish(2'000'000'000, 3, 60);
  EXPECT_EQ(finished.fastStartError, std::nullopt);
  EXPECT_EQ(MP4Layout(url_).types(), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
}

// A failed rearrangement does not fail finish(): the result carries the reason, the file keeps its
// bytes and no side file remains.
TEST_F(MP4WriterTest, AFileTheLayoutCannotHandleStaysAndSaysWhy) {
  const mp4::Bytes file = mp4::cat({mp4::box("mdat", mp4::pattern(64, 3)), mp4::ftyp()});
  state_->fileOnFinish = file;
  auto writer = make();
  const auto finished = writer->finish(2'000'000'000, 3, 60);
  EXPECT_EQ(finished.fastStartError, "no ftyp box first");
  EXPECT_EQ(mp4::readFile(url_), file);
  EXPECT_FALSE(std::filesystem::exists(url_.string() + ".faststart"));
}

TEST_F(MP4WriterTest, FinishFailuresGiveTheirTexts) {
  {
    auto writer = make();
    state_->status = Status::failed;
    state_->error = EncoderError{"avcodec_send_frame: Invalid argument", -22};
    try {
      writer->finish(1, 3, 60);
      ADD_FAILURE();
    } catch (const MP4Writer::WriterError& e) {
      EXPECT_EQ(e.description, "writer failed: avcodec_send_frame: Invalid argument -22");
    }
    // A failed finish still cancels the encoder and uses up the writer, so the second call reports
    // that it already finished instead of repeating the first error.
    EXPECT_TRUE(state_->cancelled);
    try {
      writer->finish(1, 3, 60);
      ADD_FAILURE();
    } catch (const MP4Writer::WriterError& e) {
      EXPECT_EQ(e.description, "already finished");
    }
  }
  {
    state_ = std::make_shared<FakeState>();
    state_->completes = false;
    auto writer = make();
    try {
      writer->finish(1, 3, 0.05);
      ADD_FAILURE();
    } catch (const MP4Writer::WriterError& e) {
      EXPECT_EQ(e.description, "finishing timed out");
    }
  }
  {
    state_ = std::make_shared<FakeState>();
    // No error is set here, so the text falls back to the wording for a missing one.
    state_->finishStatus = Status::failed;
    auto writer = make();
    try {
      writer->finish(1, 3, 60);
      ADD_FAILURE();
    } catch (const MP4Writer::WriterError& e) {
      EXPECT_EQ(e.description, "finish failed: unknown error");
    }
  }
}

// cancel() and abandon() both stop the encoder, but only cancel() deletes the file. Whichever
// comes first settles the outcome.
TEST_F(MP4WriterTest, CancelRemovesTheFileAbandonStopsTheEncoderAndKeepsIt) {
  {
    auto writer = make();
    writer->cancel();
    EXPECT_TRUE(state_->cancelled);
    EXPECT_FALSE(std::filesystem::exists(url_));
    EXPECT_FALSE(writer->appendVideo(picture(), 5));
    writer->cancel();
  }
  {
    state_ = std::make_shared<FakeState>();
    auto writer = make();
    writer->appendAudio(std::vector<float>(100), 0);
    // The first block went straight to the encoder; closing the room now makes the second one
    // wait, so abandon() has a queue to clear.
    state_->audioReady = false;
    writer->appendAudio(std::vector<float>(100), 100);
    writer->abandon();
    EXPECT_EQ(writer->pendingAudioCount(), 0);
    EXPECT_TRUE(state_->cancelled) << "nothing more is written";
    EXPECT_TRUE(std::filesystem::exists(url_));
    writer->cancel();
    EXPECT_TRUE(std::filesystem::exists(url_)) << "only the first of them acts";
    EXPECT_THROW(writer->finish(1, 3, 60), MP4Writer::WriterError);
  }
}

TEST(MP4WriterConfig, StandardTakesTheRateAndTheBitrates) {
  VideoOptions options;
  options.mp4Path = "/tmp/a.mp4";
  options.fps = 30;
  options.quality = VideoQuality::p1080;
  const auto config = MP4Writer::Config::standard(options, {1920, 1080}, kRate48k);
  EXPECT_EQ(config.encoding.mp4Path, "/tmp/a.mp4");
  EXPECT_EQ(config.encoding.fps, 30);
  EXPECT_EQ(config.encoding.videoBitrate, 3'750'000);
  EXPECT_EQ(config.encoding.audioBitrate, 64'000);
  EXPECT_EQ(config.encoding.audioSampleRate, kRate48k);
  EXPECT_EQ(config.encoding.fragmentSeconds, 0.5);
  EXPECT_EQ(config.maxPendingAudioSeconds, 15.0);
  EXPECT_EQ(MP4Writer::describe(std::nullopt), "unknown error");
}

}  // namespace
}  // namespace qh
