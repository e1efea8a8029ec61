// The MP4 file of a video recording: H.264 pictures and AAC audio on the recording's timeline,
// written as a fragmented movie while recording and finished with its movie header in front.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_core/output_file.h"
#include "capture_core/video_options.h"
#include "capture_core/video_picture.h"
#include "platform/video_encoder.h"

namespace qh {

class MP4Writer {
 public:
  struct Config {
    // What the encoder is set up with; create() hands it the file's descriptor. Its
    // `indexReserveBytes` is the room that lets the movie be finished in place.
    VideoEncoderSettings encoding;
    double maxPendingAudioSeconds = 15.0;
    // The file at `encoding.mp4Path`, opened and held since the recording began; null:
    // create() opens it.
    std::shared_ptr<OutputFile> file;

    // The path and fps from the options, bitrates from VideoBitrate, the room for the index
    // from MP4Defragment, the default fragment and audio bounds.
    static Config standard(const VideoOptions& options, PixelSize size, SampleRate sampleRate);
  };

  struct WriterError {
    std::string description;
  };

  struct Finished {
    std::filesystem::path mp4Path;
    int64_t durationMs = 0;
    PixelSize size;
    std::optional<std::string> fastStartError;
  };

  using EncoderFactory =
      std::function<std::unique_ptr<VideoEncoder>(const VideoEncoderSettings& settings)>;

  // Creates the folder, opens the file (see OutputFile) unless the config holds it, empties it
  // and starts writing on an encoder from `encoder` (the platform's is makeVideoEncoder).
  // Throws WriterError, FileError, or std::system_error for a file-system failure.
  static std::unique_ptr<MP4Writer> create(Config config, const EncoderFactory& encoder);
  // "unknown error", or the error's domain, a space and its code.
  static std::string describe(const std::optional<EncoderError>& error);
  virtual ~MP4Writer() = default;

  // All operations from one thread at a time (the video recorder's queue).
  // True when the encoder took the picture; never waits for it.
  virtual bool appendVideo(const VideoPicture& picture, uint64_t ptsNanos) = 0;
  virtual void appendAudio(const std::vector<float>& samples, int64_t startFrame) = 0;
  // Blocks up to audioWait seconds for pending audio, then up to timeout seconds for the file.
  // Throws WriterError.
  virtual Finished finish(uint64_t endNanos, double audioWait, double timeout) = 0;
  // After a failure of the encoder (a full disk): what was written whole stays. The file is cut
  // back to its last complete fragment and laid out as well as the space allows; the result
  // describes that shorter movie. Throws WriterError when nothing whole is left.
  virtual Finished salvage() = 0;
  // Stops the encoder and leaves no file behind that holds nothing of use.
  virtual void cancel() = 0;
  // The recording as a whole failed: the encoder stops, and the file keeps its complete
  // fragments only.
  virtual void abandon() = 0;

  virtual bool failed() const = 0;
  virtual std::string errorDescription() const = 0;
  virtual int64_t videoFramesAppended() const = 0;
  virtual int64_t videoFramesDropped() const = 0;
  virtual int64_t audioFramesAppended() const = 0;
  virtual int64_t audioFramesDropped() const = 0;
  virtual int64_t pendingAudioCount() const = 0;
  virtual std::optional<uint64_t> lastVideoPTSNanos() const = 0;
};

}  // namespace qh
