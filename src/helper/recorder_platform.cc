/*
 * Binds the recorder's interfaces to the recording engine, PulseAudio and X11. Small adapters
 * forward each call to the object they wrap, converting types where the two sides differ. The
 * platform object creates them and hands its devices one shared server connection, opened on first
 * use. It also remembers the microphone it made, so system audio can be passed to it for echo
 * cancelling; makeMicrophone() must therefore come before feedFarEnd() has any effect.
 */
#include "helper/recorder_platform.h"

#include <pulse/error.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "capture_engine/mp4_writer.h"
#include "capture_engine/recording_session.h"
#include "capture_engine/resampler.h"
#include "platform/pulse/mic_source.h"
#include "platform/pulse/process_tap_source.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/sink_monitor_source.h"
#include "platform/x11/x11_video_capture.h"

namespace qh {

namespace {

// Forwards to a RecordingSession. The conversions are in setOnFatal(), the two ring clears,
// finalize() and ringCounts(); the rest pass straight through.
class EngineSession final : public CaptureSession {
 public:
  explicit EngineSession(std::shared_ptr<RecordingSession> session)
      : session_(std::move(session)) {}

  void setOnLevels(std::function<void(double, double)> handler) override {
    session_->setOnLevels(std::move(handler));
  }
  void setOnFatal(std::function<void(const std::string&)> handler) override {
    // The engine reports an exception, the interface takes text, so only what() crosses over.
    session_->setOnFatal(
        [handler = std::move(handler)](const std::exception& error) { handler(error.what()); });
  }
  void setAudioTap(std::function<void(const std::vector<float>&, int64_t)> tap) override {
    session_->setAudioTap(std::move(tap));
  }
  std::shared_ptr<ActiveClock> clock() const override { return session_->clock(); }
  void start() override { session_->start(); }
  bool isPaused() const override { return session_->isPaused(); }
  void pushMic(const std::vector<float>& samples) override { session_->pushMic(samples); }
  void pushSystem(const std::vector<float>& samples) override { session_->pushSystem(samples); }
  void clearMicRing() override { session_->micRing().clear(); }
  void clearSystemRing() override { session_->systemRing().clear(); }
  void pause(std::function<void()> then) override { session_->pause(std::move(then)); }
  void resume(std::function<void()> then) override { session_->resume(std::move(then)); }
  bool isStopped() override { return session_->isStopped(); }
  std::chrono::system_clock::time_point startedAt() const override { return session_->startedAt(); }
  uint64_t stopWriting() override { return session_->stopWriting(); }
  Summary finalize() override {
    auto s = session_->finalize();
    // Filled by position: the order must match the fields of Summary.
    return {s.wavPath.string(), s.frames, s.startedAt, s.endedAt, s.pausedMs, s.sha256};
  }
  // Also filled by position: both underrun counts, then both dropped counts, with the microphone
  // first in each pair.
  RingCounts ringCounts() const override {
    return {static_cast<uint64_t>(session_->micRing().underrunFrames()),
            static_cast<uint64_t>(session_->systemRing().underrunFrames()),
            static_cast<uint64_t>(session_->micRing().droppedFrames()),
            static_cast<uint64_t>(session_->systemRing().droppedFrames())};
  }

 private:
  std::shared_ptr<RecordingSession> session_;
};

// The target rate is fixed at construction, and each adapter has a Resampler of its own, so two
// streams do not share one.
class EngineResampler final : public SampleConverter {
 public:
  explicit EngineResampler(SampleRate rate) : resampler_(rate) {}
  std::vector<float> process(const AudioBuffer& buffer) override {
    return resampler_.process(buffer);
  }

 private:
  Resampler resampler_;
};

// Puts a process tap behind the TapSource interface. target() asks the source on each call and
// caches nothing.
class Tap final : public TapSource {
 public:
  explicit Tap(std::unique_ptr<ProcessTapSource> source) : source_(std::move(source)) {}
  std::string backend() const override { return source_->backend(); }
  void start(AudioSink sink) override { source_->start(std::move(sink)); }
  void stop() override { source_->stop(); }
  void outputDeviceChanged() override { source_->outputDeviceChanged(); }
  TapTarget target() const override { return source_->target(); }

 private:
  std::unique_ptr<ProcessTapSource> source_;
};

// May wrap null, which stands for a registration that failed: active() is then false and cancel()
// does nothing.
class ServerDeviceListener final : public DeviceListener {
 public:
  explicit ServerDeviceListener(std::unique_ptr<ServerListener> listener)
      : listener_(std::move(listener)) {}
  bool active() const override { return listener_ != nullptr; }
  void cancel() override {
    if (listener_) listener_->cancel();
    // Dropping the listener makes active() false and a second cancel() harmless.
    listener_.reset();
  }

 private:
  std::unique_ptr<ServerListener> listener_;
};

class SoundServerPlatform final : public RecorderPlatform {
 public:
  void requestMicrophone(std::chrono::seconds) override {
    // The sound server has nothing to prompt for.
  }

  PermissionState microphonePermission() override {
    // A refusal for access is the one denial; an unreachable server or a missing source is
    // left to the microphone's own start, which says which it was.
    try {
      // This can be the first use of the connection, so a SoundServerError from connecting is
      // mapped below as well. Other exceptions pass to the caller.
      auto info = connection().serverInfo();
      return info.defaultSource.empty() ? PermissionState::notDetermined : PermissionState::granted;
    } catch (const SoundServerError& e) {
      // Only PA_ERR_ACCESS becomes denied; any other server error, such as a refused connection,
      // is notDetermined.
      return e.code == PA_ERR_ACCESS ? PermissionState::denied : PermissionState::notDetermined;
    }
  }

  PermissionState systemAudioPermission() override {
    // Reached only once the microphone's connection was accepted: nothing more to refuse.
    return PermissionState::granted;
  }

  // Catches nothing, so a failing connection reaches the caller as an exception instead of reading
  // as "not available".
  bool tapAvailable() override { return connection().supportsStreamCapture(); }

  std::unique_ptr<CaptureSession> makeSession(const std::string& wavPath,
                                              SampleRate sampleRate) override {
    return std::make_unique<EngineSession>(RecordingSession::create(wavPath, sampleRate));
  }

  std::unique_ptr<SampleConverter> makeResampler(SampleRate targetRate) override {
    return std::make_unique<EngineResampler>(targetRate);
  }

  std::unique_ptr<MicrophoneSource> makeMicrophone(bool voiceProcessing) override {
    auto mic = std::make_unique<MicSource>(sharedConnection(), voiceProcessing);
    std::lock_guard lock(micMutex_);
    // Ownership goes to the caller; this plain pointer is only for feedFarEnd(). A second call
    // replaces it, so the latest microphone gets the feed.
    mic_ = mic.get();
    return mic;
  }

  std::unique_ptr<TapSource> makeProcessTap(const CaptureRequest& request, Queue& controlQueue,
                                            SourceEvents events) override {
    auto source = std::make_unique<ProcessTapSource>(sharedConnection(), request, &controlQueue);
    // The handler is set before the source is wrapped and returned, hence before anyone can start
    // it.
    source->setOnReattached(events.reattached);
    return std::make_unique<Tap>(std::move(source));
  }

  std::unique_ptr<SystemAudioSource> makeSinkMonitor(Queue& controlQueue,
                                                     SourceEvents events) override {
    // Both handlers are in place before the caller receives the source and starts it.
    auto source = std::make_unique<SinkMonitorSource>(sharedConnection(), &controlQueue);
    source->setOnReattached(events.reattached);
    source->setOnStreamStopped(events.streamStopped);
    return source;
  }

  void feedFarEnd(const AudioBuffer& buffer) override {
    MicSource* mic;
    {
      // Held only while the pointer is copied, so feeding a buffer does not block
      // makeMicrophone().
      std::lock_guard lock(micMutex_);
      mic = mic_;
    }
    // The recorder keeps its microphone for the life of the process.
    if (mic) mic->feedFarEnd(buffer);
  }

  std::unique_ptr<DeviceListener> listen(Device device, Queue& queue,
                                         std::function<void()> handler) override {
    try {
      // Any device other than defaultSource is treated as the default sink.
      auto event = device == Device::defaultSource ? ServerEvent::defaultSourceChanged
                                                   : ServerEvent::defaultSinkChanged;
      // The connection is fetched inside the try, so a failed connect also ends in an inactive
      // listener. The caller always gets an object and can ask active() whether it works.
      return std::make_unique<ServerDeviceListener>(
          connection().listen(event, queue, std::move(handler)));
    } catch (const std::exception&) {
      // A listener that cannot register leaves recording without it.
      return std::make_unique<ServerDeviceListener>(nullptr);
    }
  }

  std::unique_ptr<VideoRecorder> makeVideoRecorder(
      const VideoOptions& options, SampleRate sampleRate, std::shared_ptr<ActiveClock> clock,
      std::function<void(const VideoEvent&)> emit,
      std::function<void(std::string_view)> diagnostic) override {
    VideoRecorder::Environment env;
    env.capture = makeX11CaptureService();
    // A factory, not a writer: the MP4 is created when the video recorder calls it, not here.
    env.makeWriter = [](const MP4Writer::Config& config) { return MP4Writer::create(config); };
    env.emit = std::move(emit);
    env.diagnostic = std::move(diagnostic);
    // A screen capture leaves out this program and the host that started it.
    env.ownPid = getpid();
    // Read at this moment. If the host had already exited, Linux would report the process that
    // adopted this one.
    env.parentPid = getppid();
    return std::make_unique<VideoRecorder>(options, sampleRate.hertz(), std::move(clock),
                                           std::move(env));
  }

 private:
  // The one connection of the process, made on first use. A failure is rethrown on every use.
  const std::shared_ptr<PulseConnection>& sharedConnection() {
    // Held through the connect, so two threads making the first use together still end up with one
    // connection.
    std::lock_guard lock(connectionMutex_);
    // If connect() throws, connection_ stays empty and the next use tries again.
    if (!connection_) connection_ = PulseConnection::connect({});
    // The reference outlives the lock, which works because connection_ is never replaced once it
    // is set. Code that reconnects by assigning a new one would break this.
    return connection_;
  }
  PulseConnection& connection() { return *sharedConnection(); }

  std::mutex connectionMutex_;
  std::shared_ptr<PulseConnection> connection_;
  std::mutex micMutex_;
  MicSource* mic_ = nullptr;
};

}  // namespace

// Opens no connection; that waits for the first call that needs the server.
std::shared_ptr<RecorderPlatform> makeSoundServerPlatform() {
  return std::make_shared<SoundServerPlatform>();
}

}  // namespace qh
