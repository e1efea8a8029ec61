/*
 * Runs one audio recording, with optional video, from device setup to the final result event.
 * start() builds the session, microphone, system source, listeners and video in that order; audio
 * then flows from each source's sink through its own resampler into the session. Callbacks that
 * reach back to the recorder hold it weakly, so one that fires too late does nothing. Microphone
 * restarts, write failures and the stop are posted to the control queue, where exiting_ lets only
 * the first ending, a write failure or a stop, go through.
 */
#include "helper/recorder.h"

#include <exception>
#include <future>
#include <thread>

#include "base/timestamp.h"
#include "capture_core/system_backend_choice.h"
#include "helper/events.h"

namespace qh {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Counted from the first request and not extended by later ones: changes at 0, 100 and 250 ms give
// one restart at about 300 ms.
constexpr auto kMicRestartDelay = 300ms;

Json stateEvent(const char* state) { return Json{{"type", "state"}, {"state", state}}; }

Json deviceChanged(const char* which) { return Json{{"type", "device-changed"}, {"which", which}}; }

}  // namespace

std::shared_ptr<Recorder> Recorder::create(RecordOptions options, RecorderParts parts,
                                           RecorderOutput output) {
  // std::make_shared cannot reach the private constructor. Shared ownership is required because
  // the handlers are built from weak_from_this().
  return std::shared_ptr<Recorder>(
      new Recorder(std::move(options), std::move(parts), std::move(output)));
}

Recorder::Recorder(RecordOptions options, RecorderParts parts, RecorderOutput output)
    : opts_(std::move(options)),
      parts_(std::move(parts)),
      out_(std::move(output)),
      micResampler_(opts_.sampleRate),
      systemResampler_(opts_.sampleRate),
      controlQueue_(std::make_unique<SerialQueue>("qv.capture.control")) {}

Recorder::~Recorder() {
  if (controlQueue_->isCurrent()) {
    // The last owner let go inside a control work item (a handler's lock of its weak handle
    // outlived the host's reference). A queue cannot join its own thread, so another thread
    // ends it once this item has returned; the fields go first, still on this queue.
    micRestart_ = DelayedWork();
    std::thread([queue = std::move(controlQueue_)] {}).detach();
    return;
  }
  // The pending restart's handle must go while its queue still runs.
  controlQueue_->sync([this] { micRestart_ = DelayedWork(); });
  controlQueue_.reset();
}

void Recorder::start() {
  std::weak_ptr<Recorder> weak = weak_from_this();
  out_.emit(stateEvent("starting"));

  RecordingDevices& devices = *parts_.devices;
  devices.requestMicrophone(std::chrono::seconds(120));
  // The request's own outcome is not used. Only `denied` ends the start; any other state goes on
  // to open the microphone.
  if (devices.microphonePermission() == PermissionState::denied) {
    throw HelperError("mic-permission-denied", "Microphone permission is not granted");
  }

  try {
    session_ = parts_.makeSession(opts_.wavPath, opts_.sampleRate);
  } catch (const std::exception& e) {
    throw HelperError("io-error", std::string("cannot create output file: ") + e.what());
  }

  // With voice processing the microphone cancels the system audio, which reaches it through
  // this feed.
  if (opts_.aec) farEnd_ = std::make_shared<FarEndFeed>();
  auto mic = devices.makeMicrophone(opts_.aec, farEnd_);
  // An engine change is not a change of default device, so this restart emits no device-changed
  // event.
  mic->setOnConfigurationChange([weak] {
    if (auto self = weak.lock()) self->scheduleMicRestart(false);
  });
  // Buffers that arrive during a pause are dropped before the resampler, which therefore never
  // sees paused audio.
  mic->setSink([weak](const AudioBuffer& buffer) {
    auto self = weak.lock();
    if (!self || !self->session_ || self->session_->isPaused()) return;
    self->session_->pushMic(self->micResampler_.convert(buffer));
  });
  mic->startEngine();
  // Stored only once the engine runs: if startEngine() throws, the local pointer destroys the
  // source and mic_ stays null.
  mic_ = std::move(mic);

  try {
    system_ = startSystemSource([weak](const AudioBuffer& buffer) {
      auto self = weak.lock();
      if (!self || !self->session_) return;
      // Comes before the pause check and before resampling, so the microphone's echo cancelling
      // keeps its reference, in the source's own format, through a pause.
      if (self->farEnd_) self->farEnd_->push(buffer);
      if (self->session_->isPaused()) return;
      self->session_->pushSystem(self->systemResampler_.convert(buffer));
    });
  } catch (...) {
    // The microphone is already running here. Stop it and cut its sink so that a failed start
    // leaves no capture going, then pass the original error on.
    mic_->stopEngine();
    mic_->setSink(nullptr);
    throw;
  }

  listeners_.push_back(
      devices.listen(RecordingDevices::Device::defaultSource, *controlQueue_, [weak] {
        if (auto self = weak.lock()) self->scheduleMicRestart(true);
      }));
  listeners_.push_back(
      devices.listen(RecordingDevices::Device::defaultSink, *controlQueue_, [weak] {
        if (auto self = weak.lock()) self->outputChanged();
      }));

  session_->setOnLevels([weak](double micLevel, double systemLevel) {
    if (auto self = weak.lock()) {
      self->out_.emit(LevelsEvent{micLevel, systemLevel}.toJson());
    }
  });
  session_->setOnFatal([weak](const std::exception& error) {
    if (auto self = weak.lock()) self->writeFailed(std::string("write failed: ") + error.what());
  });

  if (opts_.video && parts_.makeVideo) {
    // The video shares the session's clock and gets its own copies of the output functions, so its
    // events do not depend on the recorder being alive.
    video_ = parts_.makeVideo(
        *opts_.video, opts_.sampleRate, session_->clock(),
        [emit = out_.emit](const VideoEvent& event) { emit(toJson(event)); }, out_.diagnostic);
    if (video_) {
      try {
        video_->openOutput();
      } catch (const std::exception& e) {
        throw HelperError("io-error", std::string("cannot create output file: ") + e.what());
      }
      std::weak_ptr<VideoRecorder> weakVideo = video_;
      // Set before session_->start(), so that the tap is in place for the first samples.
      session_->setAudioTap([weakVideo](const std::vector<float>& samples, int64_t startFrame) {
        if (auto video = weakVideo.lock()) video->audio(samples, startFrame);
      });
    }
  }

  session_->start();
  out_.emit(recordingState());
  // The video sets itself up in the background; its outcome reaches the host only through its
  // own events.
  if (video_) video_->start();
}

// Chooses and starts the system audio source. A process tap that fails to start with a HelperError
// may give way to the sink monitor; any other exception leaves at once.
std::unique_ptr<SystemAudioSource> Recorder::startSystemSource(AudioSink sink) {
  using Kind = SystemBackendDecision::Kind;
  RecordingDevices& devices = *parts_.devices;
  const bool tapAvailable = devices.tapAvailable();
  auto decision = SystemBackendChoice::decide(opts_.backend, tapAvailable, false);
  if (decision.kind == Kind::fail) {
    throw HelperError("unsupported-os", SystemBackendChoice::kTapUnavailable);
  }
  if (decision.kind == Kind::tap) {
    // Outside the try below on purpose of order: a denied permission ends the start and never
    // falls back to the monitor.
    if (devices.systemAudioPermission() == PermissionState::denied) {
      throw HelperError("system-audio-permission-denied",
                        "System audio recording permission is not granted");
    }
    auto tap = devices.makeProcessTap(opts_.capture, *controlQueue_, sourceEvents());
    try {
      // Passed as a copy, because the monitor below still needs the sink if the tap fails.
      tap->start(sink);
      auto scope = SystemBackendChoice::scope(decision, tap->target(), opts_.capture);
      logScope(scope.scope, scope.reason);
      return tap;
    } catch (const HelperError& e) {
      // Asks again with the last flag now set, since the tap has failed. If the answer is `fail`,
      // the tap's own error is rethrown.
      auto second = SystemBackendChoice::decide(opts_.backend, true, true);
      if (second.kind == Kind::fail) throw;
      out_.diagnostic("process tap failed (" + e.message + SystemBackendChoice::kFallbackSuffix);
      // Destroys the failed tap before the monitor is made, so the two never exist together.
      tap.reset();
      decision = second;
    }
  }
  auto monitor = devices.makeSinkMonitor(*controlQueue_, sourceEvents());
  monitor->start(std::move(sink));
  auto scope = SystemBackendChoice::scope(decision, std::nullopt, opts_.capture);
  logScope(scope.scope, scope.reason);
  return monitor;
}

SystemAudioEvents Recorder::sourceEvents() {
  std::weak_ptr<Recorder> weak = weak_from_this();
  SystemAudioEvents events;
  events.reattached = [weak] {
    auto self = weak.lock();
    // A re-attachment during or after the stop must leave the session alone.
    if (!self || self->exiting_ || !self->session_ || self->session_->isStopped()) return;
    self->session_->clearSystemRing();
  };
  // The recording goes on: this only emits an event, and the text the source passes is not used.
  events.streamStopped = [weak](const std::string&) {
    auto self = weak.lock();
    if (!self || self->exiting_) return;
    self->out_.emit(ErrorEvent{"internal", "system audio stream stopped", false}.toJson());
  };
  return events;
}

// Besides logging, stores the scope that recordingState() and the final result report, so it must
// run before start() emits the recording state.
void Recorder::logScope(SystemAudioScope scope, const std::string& reason) {
  systemScope_ = scope;
  out_.diagnostic(std::string("system audio scope: ") + toString(scope) + " (" + reason + ")");
}

Json Recorder::recordingState() const {
  StateEvent event{
      "recording", {}, Timestamp::string(session_->startedAt()), toString(systemScope_)};
  if (system_) event.backend = system_->backend();
  return event.toJson();
}

void Recorder::outputChanged() {
  controlQueue_->assertCurrent("outputChanged");
  if (!system_ || !session_ || session_->isStopped()) return;
  out_.emit(deviceChanged("output"));
  system_->outputDeviceChanged();
  // Cleared after the source has been told of the change. The other way round, audio from the old
  // output could enter the ring in between and stay there.
  session_->clearSystemRing();
}

void Recorder::scheduleMicRestart(bool emitEvent) {
  std::weak_ptr<Recorder> weak = weak_from_this();
  controlQueue_->post([weak, emitEvent] {
    auto self = weak.lock();
    if (!self) return;
    // Emitted before the pending check, so each change of default microphone is reported even when
    // its restart merges with one already waiting.
    if (emitEvent) self->out_.emit(deviceChanged("microphone"));
    if (self->micRestartPending_) return;
    self->micRestartPending_ = true;
    self->micRestart_ = DelayedWork(*self->controlQueue_, kMicRestartDelay, [weak] {
      if (auto me = weak.lock()) me->restartMic();
    });
  });
}

void Recorder::restartMic() {
  controlQueue_->assertCurrent("restartMic");
  // Cleared first, ahead of the early return and of any failure, so that a later request can
  // always schedule a new restart.
  micRestartPending_ = false;
  if (!mic_ || !session_ || session_->isStopped()) return;
  mic_->stopEngine();
  // A failed restart does not end the recording. Nothing retries by itself; the next device or
  // engine change asks again.
  try {
    mic_->startEngine();
    session_->clearMicRing();
    out_.diagnostic("microphone re-attached");
  } catch (const HelperError& e) {
    out_.diagnostic("microphone re-attach failed: " + e.message);
    out_.emit(ErrorEvent{e.code, e.message, false}.toJson());
  } catch (...) {
    out_.diagnostic("microphone re-attach failed");
  }
}

void Recorder::handle(HostCommand command) {
  switch (command) {
    case HostCommand::pause:
      pause();
      return;
    case HostCommand::resume:
      resume();
      return;
    case HostCommand::stop: {
      std::weak_ptr<Recorder> weak = weak_from_this();
      // Unlike pause and resume, which go to the session from the calling thread, the stop must
      // run on the control queue.
      controlQueue_->post([weak] {
        if (auto self = weak.lock()) self->stopAndExit();
      });
      return;
    }
    case HostCommand::unknown:
      out_.diagnostic("unknown command");
      return;
  }
}

void Recorder::waitForCommands() {
  // A question answered on the session's queue is answered after everything posted before it.
  if (session_) (void)session_->isStopped();
}

void Recorder::pause() {
  if (!session_) return;
  std::weak_ptr<Recorder> weak = weak_from_this();
  // The host hears `paused` from the session's callback, not at the moment of asking.
  session_->pause([weak] {
    if (auto self = weak.lock()) self->out_.emit(stateEvent("paused"));
  });
}

void Recorder::resume() {
  if (!session_) return;
  // Read now, as the resume is handed over: the backend and scope current at this moment.
  Json event = recordingState();
  std::weak_ptr<Recorder> weak = weak_from_this();
  session_->resume([weak, event = std::move(event)] {
    if (auto self = weak.lock()) self->out_.emit(event);
  });
}

void Recorder::writeFailed(const std::string& message) {
  // Called on the session's queue, which the stop waits for: finish on the control queue.
  std::weak_ptr<Recorder> weak = weak_from_this();
  controlQueue_->post([weak, message] {
    auto self = weak.lock();
    if (!self || self->exiting_) return;
    // A stop queued behind this one finds the flag set and returns, so no result event follows the
    // fatal error.
    self->exiting_ = true;
    if (self->mic_) {
      self->mic_->stopEngine();
      self->mic_->setSink(nullptr);
    }
    if (self->system_) self->system_->stop();
    if (self->video_) self->video_->abandon();
    self->out_.fatal(HelperError("io-error", message));
  });
}

void Recorder::stopAndExit() {
  controlQueue_->assertCurrent("stopAndExit");
  if (exiting_) return;
  exiting_ = true;

  for (auto& listener : listeners_) {
    if (listener) listener->cancel();
  }
  listeners_.clear();

  // A stop with no session has nothing to finish: it exits with 0 and emits neither `stopped` nor
  // a result.
  if (!session_) {
    out_.exit(0);
    return;
  }

  // Writing ends before the sources stop, and the same end time goes to the video, so both files
  // end at one instant.
  const uint64_t endNanos = session_->stopWriting();
  // No picture after this point goes into the MP4 while the WAV is being finished.
  if (video_) video_->endAt(endNanos);
  if (mic_) {
    mic_->stopEngine();
    mic_->setSink(nullptr);
  }
  if (system_) system_->stop();

  const auto finaliseFailed = [this](const std::exception& e) {
    out_.fatal(HelperError("io-error", std::string("finalise failed: ") + e.what()));
  };
  try {
    session_->closeFile();
  } catch (const std::exception& e) {
    // Without a whole WAV there is no result to report, so the video is given up too.
    if (video_) video_->abandon();
    finaliseFailed(e);
    return;
  }
  // The WAV is whole. Its hash and the MP4's finish and hash run side by side: each reads a whole
  // file, and for a long recording those reads are most of what the host waits for.
  std::future<std::optional<VideoResult>> videoResult;
  if (video_) {
    videoResult = std::async(std::launch::async,
                             [video = video_, endNanos] { return video->stop(endNanos); });
  }
  CaptureSession::Summary summary;
  try {
    summary = session_->finalize();
  } catch (const std::exception& e) {
    // out_.fatal() may end the process, so let the video's thread finish first. Its result is then
    // dropped.
    if (videoResult.valid()) videoResult.wait();
    finaliseFailed(e);
    return;
  }
  const auto counts = session_->ringCounts();
  ResultEvent result;
  result.outputPath = summary.wavPath.string();
  result.backend = system_ ? system_->backend() : "unknown";
  result.systemAudioScope = toString(systemScope_);
  result.startedAt = Timestamp::string(summary.startedAt);
  result.endedAt = Timestamp::string(summary.endedAt);
  // Taken from the two timestamps without subtracting pauses: 60 s from start to end with 10 s
  // paused gives 60000 here and 10000 in pausedMs.
  result.durationMs = durationMsBetween(summary.startedAt, summary.endedAt);
  result.pausedMs = summary.pausedMs;
  result.sampleRate = opts_.sampleRate.hertz();
  result.frames = static_cast<uint64_t>(summary.frames);
  result.underrunFrames = {counts.micUnderrun, counts.systemUnderrun};
  result.droppedFrames = {counts.micDropped, counts.systemDropped};
  result.sha256 = summary.sha256;
  // Blocks until the video's thread is done, so the result waits for the slower of the two jobs.
  if (videoResult.valid()) result.video = NullableVideoResult(videoResult.get());
  out_.emit(stateEvent("stopped"));
  out_.emit(result.toJson());
  out_.exit(0);
}

}  // namespace qh
