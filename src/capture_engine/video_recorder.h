// The video of a recording: the meeting window (or the screen) into an MP4 beside the WAV, with
// the session's mono mix as its sound. Nothing that goes wrong here stops the audio: a failure
// ends the video and is told to the host as a video event.
//
// Every field lives on the queue "qv.capture.video" except the two hand-off counters. The
// set-up and the searches for a lost window wait for the capture service on a task queue of
// their own and hand their results to the video queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dispatch.h"
#include "capture_core/active_clock.h"
#include "capture_core/sample_rate.h"
#include "capture_core/video_events.h"
#include "capture_core/video_geometry.h"
#include "capture_core/video_options.h"
#include "capture_core/video_state_machine.h"
#include "capture_engine/mp4_writer.h"
#include "platform/video_capture.h"

namespace qh {

// A value with the mutex that guards it.
template <class T>
struct Locked {
  std::mutex lock;
  T v{};
};

// A failure found while planning the capture.
struct VideoSetupError {
  VideoUnavailableReason reason;
  std::string message;
};

class VideoRecorder {
 public:
  // What the recorder reaches outside itself. Tests hand in fakes.
  struct Environment {
    std::shared_ptr<VideoCaptureService> capture;
    // Creates the MP4 writer; throws MP4Writer::WriterError or a std::exception.
    std::function<std::unique_ptr<MP4Writer>(const MP4Writer::Config&)> makeWriter;
    // Video events, in order, from the video queue.
    std::function<void(const VideoEvent&)> emit;
    // Diagnostic lines (without the prefix), from any of the recorder's threads.
    std::function<void(std::string_view)> diagnostic;
    // The uptime clock the session's active clock is read with (CLOCK_MONOTONIC ns); null:
    // std::chrono::steady_clock.
    std::function<uint64_t()> uptimeNanos;
    // Left out of a screen capture with the host's application id (this program and its
    // parent, normally).
    int32_t ownPid = 0;
    int32_t parentPid = 0;
  };

  static constexpr int64_t kMaxHandoffsInFlight = 50;
  static constexpr double kPreRollSeconds = 15.0;
  static constexpr std::chrono::milliseconds kWatchdogPeriod{250};
  static constexpr std::chrono::milliseconds kWatchdogLeeway{50};
  static constexpr uint64_t kKeepaliveNanos = 1'000'000'000;
  static constexpr uint64_t kTargetCheckNanos = 1'000'000'000;
  static constexpr uint64_t kReacquireNanos = 2'000'000'000;

  // Any thread. Starts nothing.
  VideoRecorder(VideoOptions options, SampleRate sampleRate, std::shared_ptr<ActiveClock> clock,
                Environment environment);
  // Not on either of the recorder's queues. Stops what still runs and joins the queues.
  ~VideoRecorder();
  VideoRecorder(const VideoRecorder&) = delete;
  VideoRecorder& operator=(const VideoRecorder&) = delete;

  // The start sequence, once, before start(): opens the MP4's file and holds it from the
  // recording's start on (see OutputFile), removing a finishing copy a crash left beside it.
  // Throws FileError (errorNumber EBUSY) when another recording holds it; any other failure is
  // kept and ends the video as "encoder-failed" when it would start.
  void openOutput();
  // Any thread, once. The set-up runs in the background; its outcome reaches the host only
  // through video events.
  void start();
  // The session's writer queue: one block of the mono mix and its first frame's index in the
  // WAV. Never waits for the video.
  void audio(const std::vector<float>& samples, int64_t startFrame);
  // Any thread, without waiting. The audio ended at endNanos of active time: no picture after it
  // goes into the MP4, so that the movie does not outlast the WAV while the stop finishes the
  // WAV. stop() implies it.
  void endAt(uint64_t endNanos);
  // Not on the recorder's queues, once. Ends the capture and finishes the MP4 at endNanos of
  // active time (or where the video failed); the result, or nothing when no usable MP4 exists.
  std::optional<VideoResult> stop(uint64_t endNanos);
  // Not on the recorder's queues. The recording as a whole failed: nothing more is written; the
  // fragments written so far stay in the file.
  void abandon();

  // For tests: the video queue, to wait on.
  Queue& queue() { return *queue_; }

 private:
  struct Plan {
    CaptureFilter filter;
    PixelSize size;
    std::optional<uint32_t> windowId;
    std::string label;  // "window" or "screen"
  };

  uint64_t uptime() const;
  void log(const std::string& text) const;
  void emitAll(const std::vector<VideoEvent>& events) const;

  // Task queue.
  void setUp();
  Plan plan(const CaptureContent& content) const;
  void reacquire(int32_t pid);

  // Video queue.
  void install(std::shared_ptr<VideoCaptureStream> stream, std::unique_ptr<MP4Writer> writer,
               const Plan& plan, const CaptureStreamConfig& config, uint64_t streamId);
  void takePicture(const VideoPicture& picture);
  void takeAudio(const std::vector<float>& samples, int64_t startFrame);
  bool checkWriter();
  void failActive(VideoUnavailableReason reason);
  void startWatchdog();
  void watch();
  void takeBack(std::shared_ptr<VideoCaptureStream> fresh, uint64_t freshId, uint32_t window);
  void streamStopped(uint64_t streamId, const CaptureError& error);
  void release(std::shared_ptr<VideoCaptureStream> stream);

  // Any thread: the video did not start.
  void fail(VideoUnavailableReason reason, const std::string& message);
  // Handlers for a new stream, numbered `id` so that notices of a replaced stream are ignored.
  VideoCaptureStream::Handlers handlersFor(uint64_t id);

  const VideoOptions opts_;
  const SampleRate sampleRate_;
  const std::shared_ptr<ActiveClock> clock_;
  const Environment env_;

  // Set by openOutput() before start(); then the set-up's, and the stop's once it has ended.
  std::shared_ptr<OutputFile> output_;
  std::optional<std::string> outputError_;

  // Video queue only.
  VideoStateMachine machine_;
  std::unique_ptr<MP4Writer> writer_;
  std::shared_ptr<VideoCaptureStream> stream_;
  uint64_t streamId_ = 0;  // the number of the stream in stream_
  std::optional<CaptureStreamConfig> streamConfig_;
  bool streamAlive_ = false;
  std::optional<uint32_t> windowID_;
  VideoPicture lastFrame_;
  std::unique_ptr<RepeatingTimer> watchdog_;
  uint64_t lastTargetCheck_ = 0;
  uint64_t lastReacquire_ = 0;
  bool reacquiring_ = false;
  bool stopping_ = false;
  std::optional<uint64_t> failedAtNanos_;
  std::optional<uint64_t> endNanos_;           // set by endAt: pictures after it are dropped
  std::optional<uint64_t> firstPictureNanos_;  // active time of the first picture in the MP4
  std::vector<std::pair<std::vector<float>, int64_t>> preRoll_;
  int64_t preRollFrames_ = 0;

  // Pictures the MP4 should hold and does not: slots a stream that offers every slot left out
  // (never taken), and pictures that came too late to go in (skipped at the hand-off, or too
  // close behind the one before it, which came late).
  struct PicturesLost {
    int64_t neverTaken = 0;
    int64_t late = 0;
  };

  Locked<int64_t> inFlight_;
  Locked<int64_t> handoffDropped_;
  Locked<PicturesLost> picturesLost_;
  Locked<int64_t> picturesInFlight_;  // pictures posted to the video queue, not yet taken
  Locked<uint64_t> nextStreamId_;

  // Last, in this order: the tasks stop first (they post to the video queue), then the video
  // queue, before the fields their work uses go.
  std::unique_ptr<SerialQueue> queue_;
  std::unique_ptr<SerialQueue> tasks_;
};

}  // namespace qh
