// The record subcommand's orchestrator: one recording from the start sequence to the exit.
//
// The recorder owns the session, the two sources, their resamplers, the echo canceller's far-end
// feed and the default-device listeners. Sources deliver on their own queues; device changes,
// microphone restarts, the write-failure path and the stop run on the control queue
// "qv.capture.control".
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dispatch.h"
#include "base/helper_error.h"
#include "capture_core/audio_process.h"
#include "capture_core/resampler.h"
#include "capture_engine/recording_session.h"
#include "capture_engine/video_recorder.h"
#include "helper/host_command.h"
#include "helper/record_options.h"
#include "platform/recording_devices.h"

namespace qh {

// What the recorder builds its recording from. Production: the engine's session and the sound
// server's devices (record_runner.cc); tests script their own.
struct RecorderParts {
  std::shared_ptr<RecordingDevices> devices;
  // Creates the WAV file; throws std::exception (what() says why) when it cannot.
  std::function<std::shared_ptr<CaptureSession>(const std::filesystem::path& wavPath,
                                                SampleRate rate)>
      makeSession;
  // The recording's video, not started: the options, the session's rate and clock, and where
  // its events and diagnostics go. Null when there is no video to record here (the result's
  // video is then null).
  std::function<std::unique_ptr<VideoRecorder>(const VideoOptions& options, SampleRate rate,
                                               std::shared_ptr<ActiveClock> clock,
                                               std::function<void(const VideoEvent&)> emit,
                                               std::function<void(std::string_view)> diagnostic)>
      makeVideo;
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
  static std::shared_ptr<Recorder> create(RecordOptions options, RecorderParts parts,
                                          RecorderOutput output);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Main thread, once. Returns with the recording running; throws HelperError (or another
  // exception for an unexpected failure) when a step fails.
  void start();

  // Any thread. One host command (a signal and the end of input are `stop`).
  void handle(HostCommand command);

  // Any thread but the session's queue. Returns once the session has served every pause and
  // resume handed to it before the call.
  void waitForCommands();

  // Any thread. The microphone restart that device changes and engine changes ask for.
  void scheduleMicRestart(bool emitEvent);

  Queue& controlQueue() { return *controlQueue_; }

 private:
  Recorder(RecordOptions options, RecorderParts parts, RecorderOutput output);

  std::unique_ptr<SystemAudioSource> startSystemSource(AudioSink sink);
  void logScope(SystemAudioScope scope, const std::string& reason);
  void outputChanged();
  SystemAudioEvents sourceEvents();
  void restartMic();
  void pause();
  void resume();
  void writeFailed(const std::string& description);
  void stopAndExit();
  nlohmann::ordered_json recordingState() const;

  RecordOptions opts_;
  RecorderParts parts_;
  RecorderOutput out_;
  // Given to the microphone with voice processing; the system audio is pushed into it.
  std::shared_ptr<FarEndFeed> farEnd_;

  // Written during start() only (before any other thread can reach them), read afterwards.
  std::shared_ptr<CaptureSession> session_;
  std::unique_ptr<SystemAudioSource> system_;
  SystemAudioScope systemScope_ = SystemAudioScope::system;
  std::unique_ptr<MicrophoneSource> mic_;
  Resampler micResampler_;     // the microphone's delivering thread only
  Resampler systemResampler_;  // the system source's delivering thread only
  std::vector<std::unique_ptr<ServerListener>> listeners_;
  std::shared_ptr<VideoRecorder> video_;  // the session's audio tap holds it weakly

  // Control queue only.
  bool micRestartPending_ = false;
  bool exiting_ = false;
  DelayedWork micRestart_;

  // Last member: destroyed first, so no queued work outlives the fields above.
  std::unique_ptr<SerialQueue> controlQueue_;
};

}  // namespace qh
