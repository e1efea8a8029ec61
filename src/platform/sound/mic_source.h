// The microphone: one record stream on the server's default source, float32 at the source's
// own rate and channels in the record stream's fragments, delivered on the sound server's
// delivering thread. With voice processing, the stream is 48 kHz mono and passes through an echo
// canceller whose far end is the feed given at construction; that work, and the delivery, run on
// "qv.capture.mic".
#pragma once

#include <functional>
#include <memory>

#include "platform/far_end_feed.h"
#include "platform/microphone_source.h"

namespace qh {

class EchoCanceller;
class CaptureServer;
class OpenRecordStream;
class SerialQueue;
class ServerListener;

class MicSource final : public MicrophoneSource {
 public:
  // `farEnd` (voice processing only) carries the system audio to the echo canceller while the
  // engine runs; without it the canceller hears no far end.
  MicSource(std::shared_ptr<CaptureServer> connection, bool voiceProcessing,
            std::shared_ptr<FarEndFeed> farEnd = nullptr);
  ~MicSource() override;  // stopEngine

  // Before startEngine, from the owner's control path.
  void setSink(AudioSink sink) override;
  // Runs on the microphone's queue when the stream ended under it (its source went away) or
  // the sound server came back after a break: the owner restarts the engine.
  void setOnConfigurationChange(std::function<void()> handler) override;

  // Owner's control path. Throws HelperError: "no-input-device" ("no default input device",
  // "input device reports no usable format") or "internal" ("microphone engine failed to
  // start: " + the server's error code).
  void startEngine() override;
  // Owner's control path. Every buffer already captured has reached the sink when it returns.
  void stopEngine() override;

 private:
  struct State;
  const std::shared_ptr<CaptureServer> connection_;
  const bool voiceProcessing_;
  std::unique_ptr<SerialQueue> queue_;
  std::shared_ptr<State> state_;  // handed weakly to the stream's handlers
  std::unique_ptr<OpenRecordStream> stream_;
  std::unique_ptr<ServerListener> reconnected_;
  const std::shared_ptr<FarEndFeed> farEnd_;  // connected to the canceller while it runs
};

}  // namespace qh
