// System audio of chosen playback streams (--capture-pid, --capture-app), or of the whole
// output: one record stream per chosen sink input on its sink's monitor, restricted to that
// stream, mixed into one buffer stream; the whole system is the default sink's monitor.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "capture_core/audio_process.h"
#include "capture_core/capture_request.h"
#include "platform/system_audio_source.h"

namespace qh {

class MonitorCapture;
class PulseConnection;
class Queue;
class SerialQueue;

class ProcessTapSource final : public SystemAudioSource {
 public:
  // `controlQueue` runs rebuilds and listener handlers (the recorder's control queue); without
  // one the source makes "qv.capture.tap.control". Buffers reach the sink on "qv.capture.tap".
  ProcessTapSource(std::shared_ptr<PulseConnection> connection, CaptureRequest request,
                   Queue* controlQueue = nullptr);
  ~ProcessTapSource() override;  // stops

  std::string backend() const override { return "linux-process-tap"; }
  // Any thread but the delivery queue. Throws HelperError: "internal" with "process tap: " +
  // the failed call's description, or "no-output-device".
  void start(AudioSink sink) override;
  void stop() override;
  // Any thread: rebuilds on the control queue for the new default sink.
  void outputDeviceChanged() override;

  // Any thread. What the current streams capture.
  TapTarget target() const;
  // Runs on the control queue after the source re-attached on its own (the sound server came
  // back), so that the owner can resynchronise.
  void setOnReattached(std::function<void()> handler);

 private:
  std::unique_ptr<SerialQueue> ownControl_;
  std::unique_ptr<SerialQueue> queue_;
  std::shared_ptr<MonitorCapture> capture_;
};

}  // namespace qh
