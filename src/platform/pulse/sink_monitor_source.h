// The whole output's audio: one record stream on the default sink's monitor, following the
// default sink when it changes (recording the old device would silently miss the meeting).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/system_audio_source.h"

namespace qh {

class MonitorCapture;
class PulseConnection;
class Queue;
class SerialQueue;

class SinkMonitorSource final : public SystemAudioSource {
 public:
  // Buffers reach the sink on "qv.capture.sck.audio"; the source follows the server on
  // "qv.capture.sck.control", or on `controlQueue` when given.
  explicit SinkMonitorSource(std::shared_ptr<PulseConnection> connection,
                             Queue* controlQueue = nullptr);
  ~SinkMonitorSource() override;  // stops

  std::string backend() const override { return "linux-sink-monitor"; }
  // Any thread but the delivery queue. Throws HelperError: "no-output-device" / "no output
  // device to capture system audio from", or "internal" / "sink monitor: " + the server's text.
  void start(AudioSink sink) override;
  void stop() override;
  // Any thread. Reconnects when the default sink's monitor is not the one recorded.
  void outputDeviceChanged() override;

  // Runs on the control queue after the source moved to a new default sink or re-attached
  // after the sound server came back.
  void setOnReattached(std::function<void()> handler);
  // Runs on the control queue when the server ended the stream (the diagnostic
  // "sink monitor stream stopped: " + reason is written first); the owner reports it as the
  // non-fatal "system audio stream stopped".
  void setOnStreamStopped(std::function<void(const std::string& reason)> handler);

 private:
  std::unique_ptr<SerialQueue> ownControl_;
  std::unique_ptr<SerialQueue> queue_;
  std::shared_ptr<MonitorCapture> capture_;
};

}  // namespace qh
