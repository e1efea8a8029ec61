#include "capture_engine/mp4_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <utility>

#include "capture_core/mp4_defragment.h"
#include "capture_core/mp4_fast_start.h"
#include "capture_core/mp4_layout.h"
#include "capture_core/video_geometry.h"

namespace qh {
namespace {

using Clock = std::chrono::steady_clock;

// A movie smaller than this many times the room for its index is finished by a copy: in place
// it would keep the unused room (zeros, a hole on disk) in a file not much larger than it.
constexpr int64_t kCopiedBelowReserves = 8;

Clock::time_point after(double seconds) {
  // Negative or absurd waits are clamped: no wait, or a day.
  const double bounded = std::clamp(seconds, 0.0, 86'400.0);
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
}

std::string setupErrorText(const VideoEncoderSetupError& e) {
  switch (e.stage) {
    case VideoEncoderSetupError::Stage::open:
      return MP4Writer::describe(e.cause);
    case VideoEncoderSetupError::Stage::videoSettings:
      return "H.264 settings rejected";
    case VideoEncoderSetupError::Stage::audioSettings:
      return "AAC settings rejected";
    case VideoEncoderSetupError::Stage::tracks:
      return "cannot add the MP4 tracks";
    case VideoEncoderSetupError::Stage::start:
      break;
  }
  return "start: " + MP4Writer::describe(e.cause);
}

// Lays the finished file out with its movie header first. A fragmented movie is indexed into
// one movie header in front of its media data; an ordinary one with the header at the end is
// rewritten by the fast-start pass. The copy is a file with no name until it is complete and
// then replaces the original in one step, so that the path holds a playable movie at every
// moment and a crash leaves no second file. Returns the copy, which holds the path from then
// on, or nothing when the file was laid out already.
std::optional<OutputFile> layOut(const std::filesystem::path& mp4Path) {
  OutputFile copy = OutputFile::unnamedBeside(mp4Path);
  const bool written = MP4Layout(mp4Path).fragmented() ? MP4Defragment::rewrite(mp4Path, copy.fd())
                                                       : MP4FastStart::rewrite(mp4Path, copy.fd());
  if (!written) return std::nullopt;
  copy.publish();
  return copy;
}

// The writer's own rules over a platform encoder. The counters and the pending audio are
// touched only by the owner's thread; the encoder's status may change on its own thread.
class EncodingMP4Writer final : public MP4Writer {
 public:
  EncodingMP4Writer(Config config, std::unique_ptr<VideoEncoder> encoder)
      : config_(std::move(config)), file_(config_.file), encoder_(std::move(encoder)) {}

  bool appendVideo(const VideoPicture& picture, uint64_t ptsNanos) override {
    if (finished_ || !writing()) return false;
    // Presentation times strictly increase; a late picture is refused and counted nowhere.
    if (lastVideoPTSNanos_ && *lastVideoPTSNanos_ >= ptsNanos) return false;
    if (encoder_->videoReady() && encoder_->appendVideo(picture, ptsNanos)) {
      lastVideoPTSNanos_ = ptsNanos;
      ++videoFramesAppended_;
      drainAudio();
      return true;
    }
    ++videoFramesDropped_;
    return false;
  }

  void appendAudio(const std::vector<float>& samples, int64_t startFrame) override {
    if (finished_ || samples.empty()) return;
    const auto count = static_cast<int64_t>(samples.size());
    pendingAudio_.push_back({samples, startFrame});
    pendingAudioFrames_ += count;
    audioEndFrame_ = std::max(audioEndFrame_, startFrame + count);
    const auto limit = static_cast<int64_t>(config_.encoding.audioSampleRate.asDouble() *
                                            config_.maxPendingAudioSeconds);
    // The oldest audio is given up first; the newest remains.
    while (pendingAudioFrames_ > limit && !pendingAudio_.empty()) {
      const auto dropped = static_cast<int64_t>(pendingAudio_.front().samples.size());
      pendingAudio_.pop_front();
      pendingAudioFrames_ -= dropped;
      audioFramesDropped_ += dropped;
    }
    drainAudio();
  }

  Finished finish(uint64_t endNanos, double audioWait, double timeout) override {
    if (finished_) throw WriterError{"already finished"};
    const Clock::time_point audioDeadline = after(audioWait);
    while (!pendingAudio_.empty() && writing() && Clock::now() < audioDeadline) {
      drainAudio();
      if (pendingAudio_.empty()) break;
      encoder_->waitForAudioRoom(audioDeadline);
    }
    audioFramesDropped_ += pendingAudioFrames_;
    pendingAudio_.clear();
    pendingAudioFrames_ = 0;
    finished_ = true;

    if (!writing()) {
      encoder_->cancel();
      throw WriterError{"writer failed: " + describe(encoder_->error())};
    }
    // The movie lasts until the recording's end even when the last picture came earlier, and
    // audio reaching past it is not cut off.
    const uint64_t audioEndNanos = framesToNanos(audioEndFrame_);
    const uint64_t endAt = std::max(audioEndNanos, endNanos);
    const auto durationMs = static_cast<int64_t>(endAt / 1'000'000);
    // The tracks end on that millisecond, so that the file says what the result says.
    encoder_->finish(static_cast<uint64_t>(durationMs) * 1'000'000);
    if (!encoder_->waitFinished(after(timeout))) throw WriterError{"finishing timed out"};
    if (encoder_->status() != VideoEncoder::Status::completed) {
      throw WriterError{"finish failed: " + describe(encoder_->error())};
    }

    Finished result{config_.encoding.mp4Path, durationMs, config_.encoding.size, std::nullopt};
    result.fastStartError = layOutFinished();
    return result;
  }

  void cancel() override {
    if (finished_) return;
    finished_ = true;
    pendingAudio_.clear();
    pendingAudioFrames_ = 0;
    if (writing()) encoder_->cancel();
    try {
      file_->truncate();
    } catch (const FileError&) {
      // Nothing is left to report to; the file then keeps its movie header alone.
    }
    file_->removeIfUnused();
  }

  Finished salvage() override {
    if (finished_) throw WriterError{"already finished"};
    finished_ = true;
    pendingAudio_.clear();
    pendingAudioFrames_ = 0;
    encoder_->cancel();
    const uint64_t whole = cutToWholeFragments();
    if (whole == 0) throw WriterError{"no fragment was written whole"};
    Finished result{config_.encoding.mp4Path, 0, config_.encoding.size, std::nullopt};
    try {
      result.durationMs = static_cast<int64_t>(MP4Defragment::durationMs(config_.encoding.mp4Path));
    } catch (const std::exception& e) {
      throw WriterError{std::string("the fragments kept are unreadable: ") + e.what()};
    }
    result.fastStartError = layOutFinished();
    return result;
  }

  void abandon() override {
    if (finished_) return;
    finished_ = true;
    pendingAudio_.clear();
    pendingAudioFrames_ = 0;
    encoder_->cancel();
    (void)cutToWholeFragments();  // what stays is the most that can
  }

  bool failed() const override { return encoder_->status() == VideoEncoder::Status::failed; }
  std::string errorDescription() const override { return describe(encoder_->error()); }
  int64_t videoFramesAppended() const override { return videoFramesAppended_; }
  int64_t videoFramesDropped() const override { return videoFramesDropped_; }
  int64_t audioFramesAppended() const override { return audioFramesAppended_; }
  int64_t audioFramesDropped() const override { return audioFramesDropped_; }
  int64_t pendingAudioCount() const override { return pendingAudioFrames_; }
  std::optional<uint64_t> lastVideoPTSNanos() const override { return lastVideoPTSNanos_; }

 private:
  struct AudioBlock {
    std::vector<float> samples;
    int64_t startFrame = 0;
  };

  bool writing() const { return encoder_->status() == VideoEncoder::Status::writing; }

  // Gives the complete file its movie header in front: in place where the recording left room
  // for it, else by a copy. A short movie takes the copy first, so that it does not keep the
  // unused room, and in place when the copy finds no space for itself. The error text when
  // neither worked (the file then stays fragmented, and playable).
  std::optional<std::string> layOutFinished() {
    auto attempt = [](const auto& step) -> std::optional<std::string> {
      try {
        step();
      } catch (const MP4FastStart::Failure& e) {
        return e.description;
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
      return std::nullopt;
    };
    // The finished copy takes the place, and the lock, of the fragmented file.
    const auto copy = [this] {
      if (auto laidOut = layOut(config_.encoding.mp4Path)) {
        file_ = std::make_shared<OutputFile>(std::move(*laidOut));
      }
    };
    const auto close = [this] { file_->closeForWriting(); };
    struct stat st {};
    const bool shortMovie = ::fstat(file_->fd(), &st) != 0 ||
                            st.st_size < kCopiedBelowReserves * config_.encoding.indexReserveBytes;
    std::optional<std::string> copyError;
    if (shortMovie) {
      copyError = attempt(copy);
      if (!copyError) return attempt(close);
    }
    bool inPlace = false;
    const auto inPlaceError = attempt(
        [&] { inPlace = MP4Defragment::finishInPlace(config_.encoding.mp4Path, file_->fd()); });
    if (inPlace) return attempt(close);
    if (!shortMovie) {
      copyError = attempt(copy);
      if (!copyError) return attempt(close);
    }
    (void)attempt(close);  // the layout's error is the one to report
    return copyError ? copyError : inPlaceError;
  }

  // Cuts off a fragment the encoder left unfinished; returns the length kept, 0 when nothing
  // whole was written (the file is then left as it is).
  uint64_t cutToWholeFragments() {
    const uint64_t whole = MP4Defragment::wholeLength(config_.encoding.mp4Path);
    if (whole == 0) return 0;
    try {
      file_->truncate(static_cast<int64_t>(whole));
    } catch (const FileError&) {
      return 0;
    }
    return whole;
  }

  uint64_t framesToNanos(int64_t frames) const {
    const uint64_t rate = config_.encoding.audioSampleRate.hertz();
    if (frames <= 0 || rate == 0) return 0;
    // Whole seconds and the rest apart, so that no product overflows.
    const auto n = static_cast<uint64_t>(frames);
    return n / rate * 1'000'000'000u + n % rate * 1'000'000'000u / rate;
  }

  // Hands pending audio to the encoder while it has room; the rest waits for the next append.
  void drainAudio() {
    if (!writing()) return;
    while (!pendingAudio_.empty()) {
      if (!encoder_->audioReady()) return;
      AudioBlock block = std::move(pendingAudio_.front());
      pendingAudio_.pop_front();
      const auto count = static_cast<int64_t>(block.samples.size());
      pendingAudioFrames_ -= count;
      if (encoder_->appendAudio(std::move(block.samples), block.startFrame)) {
        audioFramesAppended_ += count;
      } else {
        audioFramesDropped_ += count;
      }
    }
  }

  const Config config_;
  std::shared_ptr<OutputFile> file_;  // holds the path against other recordings
  const std::unique_ptr<VideoEncoder> encoder_;
  std::deque<AudioBlock> pendingAudio_;
  int64_t pendingAudioFrames_ = 0;
  bool finished_ = false;
  int64_t videoFramesAppended_ = 0;
  int64_t videoFramesDropped_ = 0;
  int64_t audioFramesAppended_ = 0;
  int64_t audioFramesDropped_ = 0;
  int64_t audioEndFrame_ = 0;
  std::optional<uint64_t> lastVideoPTSNanos_;
};

}  // namespace

MP4Writer::Config MP4Writer::Config::standard(const VideoOptions& options, PixelSize size,
                                              SampleRate sampleRate) {
  Config config;
  VideoEncoderSettings& encoding = config.encoding;
  encoding.mp4Path = options.mp4Path;
  encoding.size = size;
  encoding.fps = options.fps;
  encoding.videoBitrate = VideoBitrate::video(size, options.fps, options.quality);
  encoding.audioSampleRate = sampleRate;
  encoding.audioBitrate = VideoBitrate::audio(sampleRate.hertz());
  encoding.indexReserveBytes = MP4Defragment::indexReserveBytes(options.fps, sampleRate.hertz());
  return config;
}

std::unique_ptr<MP4Writer> MP4Writer::create(Config config, const EncoderFactory& encoder) {
  const std::filesystem::path& mp4Path = config.encoding.mp4Path;
  if (mp4Path.has_parent_path()) std::filesystem::create_directories(mp4Path.parent_path());
  if (!config.file) config.file = std::make_shared<OutputFile>(OutputFile::open(mp4Path));
  config.file->truncate();
  VideoEncoderSettings settings = config.encoding;
  settings.fd = config.file->fd();
  try {
    auto made = encoder(settings);
    return std::make_unique<EncodingMP4Writer>(std::move(config), std::move(made));
  } catch (const VideoEncoderSetupError& e) {
    // A file the encoder began is of no use; the error matters more than a failed cut.
    try {
      config.file->truncate();
    } catch (const FileError&) {
    }
    config.file->removeIfUnused();
    throw WriterError{setupErrorText(e)};
  }
}

std::string MP4Writer::describe(const std::optional<EncoderError>& error) {
  if (!error) return "unknown error";
  return error->domain + " " + std::to_string(error->code);
}

}  // namespace qh
