// The sound server's system-audio sources, one class over MonitorCapture:
// - the process tap (--capture-pid, --capture-app): one record stream per chosen sink input on
//   its sink's monitor, restricted to that stream, mixed into one buffer stream; the whole
//   system when nothing is chosen.
// - the sink monitor: one record stream on the default sink's monitor, following the default
//   sink when it changes (recording the old device would silently miss the meeting).
// Buffers reach the sink on the sound server's delivering thread, as each fragment arrives.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "capture_core/capture_request.h"
#include "platform/system_audio_source.h"

namespace qh {

class MonitorCapture;
class CaptureServer;
class Queue;
class SerialQueue;

class MonitorSource final : public SystemAudioSource {
 public:
  enum class Kind { processTap, sinkMonitor };

  // `controlQueue` runs rebuilds, listener handlers and `events` (the recorder's control
  // queue); without one the source makes "qv.capture.tap.control" or "qv.capture.sck.control".
  // The sink monitor ignores `request`.
  MonitorSource(Kind kind, std::shared_ptr<CaptureServer> connection, CaptureRequest request,
                SystemAudioEvents events = {}, Queue* controlQueue = nullptr);
  ~MonitorSource() override;  // stops

  std::string backend() const override;
  // Any thread but the server's. Throws HelperError: "no-output-device" ("no output
  // device to capture system audio from"), or "internal" with "process tap: " / "sink monitor: "
  // and the failed call's description.
  void start(AudioSink sink) override;
  void stop() override;
  // Any thread: rebuilds on the control queue when what the new default sink gives differs.
  void outputDeviceChanged() override;
  // Any thread. The process tap's current target; nothing for the sink monitor.
  std::optional<TapTarget> target() const override;

 private:
  const Kind kind_;
  std::unique_ptr<SerialQueue> ownControl_;
  std::shared_ptr<MonitorCapture> capture_;
};

}  // namespace qh
