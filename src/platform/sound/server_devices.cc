#include "platform/sound/server_devices.h"

#include <mutex>

#include "platform/sound/mic_source.h"
#include "platform/sound/monitor_source.h"

namespace qh {

namespace {

class SoundServerDevices final : public RecordingDevices {
 public:
  SoundServerDevices(ConnectCaptureServer connect, IsAccessDenied accessDenied)
      : connect_(std::move(connect)), accessDenied_(std::move(accessDenied)) {}

  void requestMicrophone(std::chrono::seconds) override {
    // The sound server has nothing to prompt for.
  }

  PermissionState microphonePermission() override {
    // A refusal for access is the one denial; an unreachable server or a missing source is
    // left to the microphone's own start, which says which it was.
    try {
      auto info = connection().serverInfo();
      return info.defaultSource.empty() ? PermissionState::notDetermined : PermissionState::granted;
    } catch (const SoundServerError& e) {
      return accessDenied_(e) ? PermissionState::denied : PermissionState::notDetermined;
    }
  }

  PermissionState systemAudioPermission() override {
    // Reached only once the microphone's connection was accepted: nothing more to refuse.
    return PermissionState::granted;
  }

  bool tapAvailable() override { return connection().supportsStreamCapture(); }

  std::unique_ptr<MicrophoneSource> makeMicrophone(bool voiceProcessing,
                                                   std::shared_ptr<FarEndFeed> farEnd) override {
    return std::make_unique<MicSource>(sharedConnection(), voiceProcessing, std::move(farEnd));
  }

  std::unique_ptr<SystemAudioSource> makeProcessTap(const CaptureRequest& request,
                                                    Queue& controlQueue,
                                                    SystemAudioEvents events) override {
    return std::make_unique<MonitorSource>(MonitorSource::Kind::processTap, sharedConnection(),
                                           request, std::move(events), &controlQueue);
  }

  std::unique_ptr<SystemAudioSource> makeSinkMonitor(Queue& controlQueue,
                                                     SystemAudioEvents events) override {
    return std::make_unique<MonitorSource>(MonitorSource::Kind::sinkMonitor, sharedConnection(),
                                           CaptureRequest{}, std::move(events), &controlQueue);
  }

  std::unique_ptr<ServerListener> listen(Device device, Queue& queue,
                                         std::function<void()> handler) override {
    try {
      auto event = device == Device::defaultSource ? ServerEvent::defaultSourceChanged
                                                   : ServerEvent::defaultSinkChanged;
      return connection().listen(event, queue, std::move(handler));
    } catch (const std::exception&) {
      // A listener that cannot register leaves recording without it.
      return nullptr;
    }
  }

 private:
  // The one connection of the process, made on first use. A failure is rethrown on every use.
  const std::shared_ptr<CaptureServer>& sharedConnection() {
    std::lock_guard lock(connectionMutex_);
    if (!connection_) connection_ = connect_();
    return connection_;
  }
  CaptureServer& connection() { return *sharedConnection(); }

  const ConnectCaptureServer connect_;
  const IsAccessDenied accessDenied_;
  std::mutex connectionMutex_;
  std::shared_ptr<CaptureServer> connection_;
};

}  // namespace

std::shared_ptr<RecordingDevices> makeCaptureServerDevices(ConnectCaptureServer connect,
                                                           IsAccessDenied accessDenied) {
  return std::make_shared<SoundServerDevices>(std::move(connect), std::move(accessDenied));
}

}  // namespace qh
