// The platform half of the MP4 writer: H.264 and AAC encoders and the MP4 muxer behind one
// small interface, so that the writer's own rules (bounded waits, counting, the end time) can
// be tested with a fake. Implementation: FFmpeg's libraries (platform/ffmpeg).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_core/sample_rate.h"
#include "capture_core/video_picture.h"

namespace qh {

// A failure as the media library reports it: what failed (`domain`, for example
// "avcodec_send_frame: Invalid argument") and the library's numeric code.
struct EncoderError {
  std::string domain;
  int64_t code = 0;
  friend bool operator==(const EncoderError&, const EncoderError&) = default;
};

struct VideoEncoderSettings {
  std::filesystem::path mp4Path;
  PixelSize size;
  int64_t fps = 15;
  int64_t videoBitrate = 0;               // average, bits per second
  SampleRate audioSampleRate = kRate16k;  // of the mono float samples handed in
  int64_t audioBitrate = 0;               // bits per second
  double fragmentSeconds = 0.5;
  // Room left after the movie header for the index of the finished movie, as a `free` box
  // whose content is a hole (it takes no disk space); the first fragment then starts on a
  // 4 KiB boundary. 0: none.
  int64_t indexReserveBytes = 0;
  // The open file at `mp4Path` to write to, which stays its owner's; -1: the encoder creates
  // `mp4Path`.
  int fd = -1;
};

// Thrown by makeVideoEncoder. `stage` says which step of setting up failed.
struct VideoEncoderSetupError {
  enum class Stage { open, videoSettings, audioSettings, tracks, start };
  Stage stage = Stage::open;
  EncoderError cause;
};

// Encodes on a thread of its own. The file is a fragmented MP4 while writing, so that what was
// written up to the last complete fragment survives a crash; `finish` completes it (still
// fragmented: the MP4 writer lays it out afterwards).
//
// All calls come from one thread at a time (the MP4 writer's owner); only the status and the
// error change on the encoder's thread.
class VideoEncoder {
 public:
  enum class Status { writing, failed, completed, cancelled };

  virtual ~VideoEncoder() = default;

  virtual Status status() const = 0;
  // The failure that ended the writing, if any.
  virtual std::optional<EncoderError> error() const = 0;

  // True when the input queue has room for a picture. Never waits.
  virtual bool videoReady() const = 0;
  // Queues a picture with its presentation time (strictly increasing); false when refused.
  virtual bool appendVideo(const VideoPicture& picture, uint64_t ptsNanos) = 0;
  // True when the input queue has room for a block of audio. Never waits.
  virtual bool audioReady() const = 0;
  // Queues mono samples at the audio rate starting at `startFrame` of the recording's timeline;
  // false when refused. A gap before a block is filled with silence, an overlap cut off.
  virtual bool appendAudio(std::vector<float> samples, int64_t startFrame) = 0;
  // Waits until audioReady() or the writing ended, at most until `deadline`.
  virtual bool waitForAudioRoom(std::chrono::steady_clock::time_point deadline) = 0;

  // Ends the input: what is queued is encoded, the last picture is shown until `endNanos`, the
  // file is completed and closed in the background. Once only, while writing.
  virtual void finish(uint64_t endNanos) = 0;
  // Waits for the end of finish() at most until `deadline`; false when it did not end by then.
  virtual bool waitFinished(std::chrono::steady_clock::time_point deadline) = 0;
  // Stops at once and closes the file as it is (its complete fragments stay readable).
  virtual void cancel() = 0;
};

// The platform's encoder for `settings`; throws VideoEncoderSetupError.
std::unique_ptr<VideoEncoder> makeVideoEncoder(const VideoEncoderSettings& settings);

}  // namespace qh
