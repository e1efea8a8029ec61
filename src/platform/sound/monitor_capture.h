// The engine behind both system-audio sources: record streams on sink monitors, mixed into one
// buffer stream, rebuilt when what they capture changes and re-attached after a reconnect.
// Internal to this folder; the sources are monitor_source.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture_core/audio_buffer.h"
#include "capture_core/audio_process.h"
#include "capture_core/capture_request.h"
#include "capture_core/stream_mixer.h"
#include "platform/sound/capture_server.h"

namespace qh {

class DelayedWork;
class Queue;

class MonitorCapture : public std::enable_shared_from_this<MonitorCapture> {
 public:
  struct Config {
    std::string name;                 // "process tap" or "sink monitor", for diagnostics and errors
    bool perStream = true;            // honour the request with per-stream monitors
    bool followsDefaultSink = false;  // reconnect to a new default sink on its own
    std::chrono::seconds startTimeout{5};  // for each record stream to start recording
  };

  // `control` runs rebuilds and listener handlers and outlives this; the sink runs on the server's
  // delivering thread.
  MonitorCapture(std::shared_ptr<CaptureServer> connection, CaptureRequest request, Queue& control,
                 Config config);
  // Any thread but the server's. Closes the streams before anything they reach goes.
  ~MonitorCapture();

  // Any thread but the server's; run on the control queue.
  void start(AudioSink sink);
  void stop();
  void outputDeviceChanged();
  TapTarget target() const;
  void setOnReattached(std::function<void()> handler);
  void setOnStreamStopped(std::function<void(const std::string& reason)> handler);

 private:
  enum class Retarget { keep, rematch, reselect };
  void onControl(const std::function<void()>& work);
  void build();
  void teardown();
  void rebuild(const std::string& reason, Retarget retarget);
  void scheduleRetry();
  void retryBuild();
  void setTarget(TapTarget target);
  void onSinkInputsChanged();
  void checkSinkInputs();
  void onDefaultSinkChanged();
  void onStreamEnded(uint64_t generation, const std::string& reason);
  void onDisconnected();
  void onReconnected();
  void deliver(uint64_t generation, size_t input, const AudioBuffer& buffer);

  const std::shared_ptr<CaptureServer> connection_;
  const CaptureRequest request_;
  const int32_t ownPid_;
  Queue& control_;
  const Config config_;

  // On the control queue.
  bool running_ = false;
  TapTarget target_ = TapTarget::wholeSystem();
  std::vector<std::unique_ptr<OpenRecordStream>> streams_;
  std::map<uint32_t, uint32_t> capturedSinks_;  // sink input -> its sink, at the last build
  std::string currentMonitor_;
  uint64_t generation_ = 0;
  std::vector<std::unique_ptr<ServerListener>> listeners_;
  std::unique_ptr<DelayedWork> pendingCheck_;
  std::unique_ptr<DelayedWork> retry_;  // a failed rebuild's next attempt
  std::function<void()> onReattached_;
  std::function<void(const std::string&)> onStreamStopped_;

  // Under the server's handler lock: the streams' handlers run there.
  struct DeliveryState {
    AudioSink sink;
    std::unique_ptr<StreamMixer> mixer;
    uint64_t generation = 0;
    uint32_t rate = 0;
    uint32_t channels = 0;
    AudioBuffer mixed;  // the mixer's output, reused from fragment to fragment
  } delivered_;

  mutable std::mutex targetMutex_;
  TapTarget targetSnapshot_ = TapTarget::wholeSystem();  // under targetMutex_
};

// "48000.0": a sample rate in its shortest form with a fractional part.
std::string formatRate(double rate);

}  // namespace qh
