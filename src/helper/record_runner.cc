#include "base/diagnostics.h"
#include "base/dispatch.h"
#include "capture_core/sound_server_choice.h"
#include "capture_engine/mp4_writer.h"
#include "capture_engine/recording_session.h"
#include "capture_engine/video_recorder.h"
#include "helper/emitter.h"
#include "helper/exits.h"
#include "helper/recorder.h"
#include "helper/runners.h"
#include "helper/sound_server_probe.h"
#include "helper/stdin_reader.h"

namespace qh {

namespace {

// How long PipeWire may take to answer and show its registry before the pulse path is taken.
constexpr std::chrono::milliseconds kPipeWireProbeTime{1000};

// PipeWire's own protocol where PipeWire manages the audio; the PulseAudio protocol otherwise,
// and for what the native path does not do (voice processing).
std::shared_ptr<RecordingDevices> recordingDevices(const PlatformTables& platform,
                                                   const RecordOptions& options) {
  const SoundServerEnvironment environment = currentSoundServerEnvironment(options.aec);
  const NativeSocket socket = pipewireSocketFor(environment);
  std::string reason = socket.reason;
  if (socket.path) {
    // A PipeWire beside a running PulseAudio is there for screen sharing: its library is not
    // loaded to ask. Without the pid file (a daemon not started yet) PipeWire is asked.
    const auto pidFile = pulseAudioPidFileFor(environment);
    if (const auto pid = pidFile ? runningPulseAudio(*pidFile) : std::nullopt) {
      reason = "PulseAudio runs, pid " + std::to_string(*pid);
    } else if (!socketAnswers(*socket.path)) {
      reason = "no PipeWire at " + *socket.path;
    } else if (auto devices = platform.pipewire().makePipeWireDevices(*socket.path,
                                                                      kPipeWireProbeTime, reason)) {
      diagnostic("sound server: PipeWire at " + *socket.path);
      return devices;
    }
  }
  diagnostic("sound server: PulseAudio protocol (" + reason + ")");
  // Nothing connects yet: the sound server is reached on first use, from the start sequence.
  return platform.audio().makeSoundServerDevices();
}

}  // namespace

void runRecord(const PlatformTables& platform, const RecordOptions& options) {
  RecorderOutput output{
      [](const nlohmann::ordered_json& event) { Emitter::shared().emit(event); },
      [](std::string_view message) { diagnostic(message); },
      [](const HelperError& error) { emitFatal(error); },
      [](int code) { exitAfterFlush(code); },
  };
  RecorderParts parts;
  parts.devices = recordingDevices(platform, options);
  parts.makeSession = [](const std::filesystem::path& wavPath, SampleRate rate) {
    return RecordingSession::create(wavPath, rate);
  };
  parts.makeVideo = [videoTable = platform.video](const VideoOptions& video, SampleRate rate,
                                                  std::shared_ptr<ActiveClock> clock,
                                                  std::function<void(const VideoEvent&)> emit,
                                                  std::function<void(std::string_view)> log) {
    const VideoTable& table = videoTable();
    VideoRecorder::Environment env;
    env.capture = table.makeDesktopVideoCapture(video.target, log);
    env.makeWriter = [makeEncoder = table.makeVideoEncoder](const MP4Writer::Config& config) {
      return MP4Writer::create(config, makeEncoder);
    };
    env.emit = std::move(emit);
    env.diagnostic = std::move(log);
    // A screen recording leaves out this program and the host that started it.
    env.ownPid = getpid();
    env.parentPid = getppid();
    return std::make_unique<VideoRecorder>(video, rate, std::move(clock), std::move(env));
  };
  // Lives for the life of the process: the reader and the signal handler hold it.
  auto recorder = Recorder::create(options, std::move(parts), output);
  // Taken from here on, so that a signal while the start waits for the sources is a stop once
  // the recording runs, not the end of the process without a result.
  MainQueue::shared().onTerminationSignals(
      [recorder](int) { recorder->handle(HostCommand::stop); });
  try {
    recorder->start();
  } catch (const HelperError& error) {
    emitFatal(error);
  } catch (const std::exception& error) {
    emitFatal(HelperError("internal", error.what()));
  }

  // Never destroyed: its thread may still be reading when the process exits.
  // Each pause and resume gives a state line. A host that sends them faster than it reads
  // the lines is held back here, on its own standard input, so that neither the session's queue
  // nor the lines waiting for standard output grow without bound; a stop never waits.
  constexpr int kCommandsBetweenWaits = 32;
  auto* reader = new StdinReader([recorder, handed = 0](HostCommand command) mutable {
    recorder->handle(command);
    if (command != HostCommand::pause && command != HostCommand::resume) return;
    if (++handed % kCommandsBetweenWaits == 0) recorder->waitForCommands();
    Emitter::shared().waitForRoom();
  });
  reader->start();

  MainQueue::shared().run();
  // The main loop only ends through the stop path's exit; reaching here is a fault.
  emitFatal(HelperError("internal", "the main loop ended"));
}

}  // namespace qh
