// The record subcommand's orchestrator: one recording from the start sequence to the exit.
//
// The recorder owns the session, the two sources, their resamplers and the default-device
// listeners. Sources deliver on their own queues; device changes, microphone restarts, the
// write-failure path and the stop run on the control queue "qv.capture.control".
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dispatch.h"
#include "base/helper_error.h"
#include "capture_core/active_clock.h"
#include "capture_core/audio_process.h"
#include "capture_core/capture_request.h"
#include "capture_engine/video_recorder.h"
#include "helper/host_command.h"
#include "helper/permissions.h"
#include "helper/record_options.h"
#include "platform/audio_buffer.h"
#include "platform/microphone_source.h"
#include "platform/system_audio_source.h"

namespace qh {

// The recording session as the recorder drives it. The engine's session sits behind an
// adapter; tests script a fake.
class CaptureSession {
 public:
  struct Summary {
    std::string wavPath;
    int64_t frames = 0;
    std::chrono::system_clock::time_point startedAt;
    std::chrono::system_clock::time_point endedAt;
    int64_t pausedMs = 0;
    std::string sha256;
  };
  struct RingCounts {
    uint64_t micUnderrun = 0, systemUnderrun = 0, micDropped = 0, systemDropped = 0;
  };

  virtual ~CaptureSession() = default;
  // Before start(). Both run on the session's queue.
  virtual void setOnLevels(std::function<void(double mic, double system)> handler) = 0;
  virtual void setOnFatal(std::function<void(const std::string& description)> handler) = 0;
  // Before start(). The mono mix of each chunk just written and the index of its first frame,
  // on the session's queue: the video's sound.
  virtual void setAudioTap(
      std::function<void(const std::vector<float>& samples, int64_t startFrame)> tap) = 0;
  // The recording's active clock, which the video shares.
  virtual std::shared_ptr<ActiveClock> clock() const = 0;
  virtual void start() = 0;
  // Source queues.
  virtual bool isPaused() const = 0;
  virtual void pushMic(const std::vector<float>& samples) = 0;
  virtual void pushSystem(const std::vector<float>& samples) = 0;
  // Any thread.
  virtual void clearMicRing() = 0;
  virtual void clearSystemRing() = 0;
  // `then` runs on the session's queue only when the pause or resume took effect.
  virtual void pause(std::function<void()> then) = 0;
  virtual void resume(std::function<void()> then) = 0;
  // Not from the session's queue.
  virtual bool isStopped() = 0;
  virtual std::chrono::system_clock::time_point startedAt() const = 0;
  virtual uint64_t stopWriting() = 0;
  // Throws std::exception whose what() describes the failure.
  virtual Summary finalize() = 0;
  virtual RingCounts ringCounts() const = 0;
};

// One source's converter to mono floats at the session rate; used on that source's queue only.
class SampleConverter {
 public:
  virtual ~SampleConverter() = default;
  virtual std::vector<float> process(const AudioBuffer& buffer) = 0;
};

// A registration for changes of the server's default source or sink.
class DeviceListener {
 public:
  virtual ~DeviceListener() = default;
  virtual bool active() const = 0;
  // After it returns the handler is not called again.
  virtual void cancel() = 0;
};

// The process tap seen by the recorder: a system-audio source with its current target.
class TapSource : public SystemAudioSource {
 public:
  virtual TapTarget target() const = 0;
};

// Everything the recorder creates or asks the platform. The sound server's implementation is
// in recorder_platform.cc; tests script their own.
class RecorderPlatform {
 public:
  enum class Device { defaultSource, defaultSink };

  // What a system-audio source reports on its own; both run on the control queue.
  struct SourceEvents {
    // It re-attached (new default sink, or the server came back): the channel resynchronises.
    std::function<void()> reattached;
    // The server ended its stream; recording goes on without system audio.
    std::function<void(const std::string& reason)> streamStopped;
  };

  virtual ~RecorderPlatform() = default;
  virtual void requestMicrophone(std::chrono::seconds timeout) = 0;
  virtual PermissionState microphonePermission() = 0;
  virtual PermissionState systemAudioPermission() = 0;
  // Connected to a server that supports per-stream monitoring.
  virtual bool tapAvailable() = 0;
  // Throws when the file cannot be created.
  virtual std::unique_ptr<CaptureSession> makeSession(const std::string& wavPath,
                                                      SampleRate sampleRate) = 0;
  virtual std::unique_ptr<SampleConverter> makeResampler(SampleRate targetRate) = 0;
  virtual std::unique_ptr<MicrophoneSource> makeMicrophone(bool voiceProcessing) = 0;
  virtual std::unique_ptr<TapSource> makeProcessTap(const CaptureRequest& request,
                                                    Queue& controlQueue, SourceEvents events) = 0;
  virtual std::unique_ptr<SystemAudioSource> makeSinkMonitor(Queue& controlQueue,
                                                             SourceEvents events) = 0;
  // System source queue: the captured system audio, as the echo canceller's far end of the
  // microphone made last. Does nothing without voice processing.
  virtual void feedFarEnd(const AudioBuffer& buffer) = 0;
  // The handler runs on `queue`. A failed registration gives an inactive listener.
  virtual std::unique_ptr<DeviceListener> listen(Device device, Queue& queue,
                                                 std::function<void()> handler) = 0;
  // The video of the recording, not started; its events and diagnostics go out through the two
  // callbacks. Null: no video can be recorded here (the result's video is null).
  virtual std::unique_ptr<VideoRecorder> makeVideoRecorder(
      const VideoOptions& options, SampleRate sampleRate, std::shared_ptr<ActiveClock> clock,
      std::function<void(const VideoEvent&)> emit,
      std::function<void(std::string_view)> diagnostic) = 0;
};

// How the recorder reaches the outside world: the event stream, diagnostics and the exits.
// In production these are the emitter, diagnostic(), emitFatal and exitAfterFlush; the exits
// do not return there. Tests record the calls and let them return.
struct RecorderOutput {
  std::function<void(const nlohmann::ordered_json& event)> emit;
  std::function<void(std::string_view message)> diagnostic;
  std::function<void(const HelperError& error)> fatal;
  std::function<void(int code)> exit;
};

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  // Starts nothing.
  static std::shared_ptr<Recorder> create(RecordOptions options,
                                          std::shared_ptr<RecorderPlatform> platform,
                                          RecorderOutput output);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Main thread, once. Returns with the recording running; throws HelperError (or another
  // exception for an unexpected failure) when a step fails.
  void start();

  // Any thread. One host command (a signal and the end of input are `stop`).
  void handle(HostCommand command);

  // Any thread. The microphone restart that device changes and engine changes ask for.
  void scheduleMicRestart(bool emitEvent);

  Queue& controlQueue() { return *controlQueue_; }

 private:
  Recorder(RecordOptions options, std::shared_ptr<RecorderPlatform> platform,
           RecorderOutput output);

  std::unique_ptr<SystemAudioSource> startSystemSource(AudioSink sink);
  void logScope(SystemAudioScope scope, const std::string& reason);
  void outputChanged();
  RecorderPlatform::SourceEvents sourceEvents();
  void restartMic();
  void pause();
  void resume();
  void writeFailed(const std::string& description);
  void stopAndExit();
  nlohmann::ordered_json recordingState() const;

  RecordOptions opts_;
  std::shared_ptr<RecorderPlatform> platform_;
  RecorderOutput out_;
  std::string wavPath_;

  // Written during start() only (before any other thread can reach them), read afterwards.
  std::unique_ptr<CaptureSession> session_;
  std::unique_ptr<SystemAudioSource> system_;
  SystemAudioScope systemScope_ = SystemAudioScope::system;
  std::unique_ptr<MicrophoneSource> mic_;
  std::unique_ptr<SampleConverter> micResampler_;     // microphone queue only
  std::unique_ptr<SampleConverter> systemResampler_;  // system source queue only
  std::vector<std::unique_ptr<DeviceListener>> listeners_;
  std::shared_ptr<VideoRecorder> video_;  // the session's audio tap holds it weakly

  // Control queue only.
  bool micRestartPending_ = false;
  bool exiting_ = false;
  DelayedWork micRestart_;

  // Last member: destroyed first, so no queued work outlives the fields above.
  std::unique_ptr<SerialQueue> controlQueue_;
};

// The absolute form of an output path: relative paths are taken against the working
// directory; "." and ".." stay as typed.
std::string absoluteOutputPath(const std::string& path);

}  // namespace qh
