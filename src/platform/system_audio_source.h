// The system-audio sources: per-stream capture of chosen playback streams (the process tap), or
// the whole output through the default sink's monitor.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "capture_core/audio_buffer.h"
#include "capture_core/audio_process.h"

namespace qh {

// What a system-audio source reports on its own; both run on the source's control queue.
struct SystemAudioEvents {
  // It re-attached (new default sink, or the server came back): the owner resynchronises.
  std::function<void()> reattached;
  // The server ended its stream (the sink monitor only); recording goes on without system
  // audio.
  std::function<void(const std::string& reason)> streamStopped;
};

class SystemAudioSource {
 public:
  virtual ~SystemAudioSource() = default;

  // "linux-process-tap" or "linux-sink-monitor".
  virtual std::string backend() const = 0;
  // Starts delivering; `sink` runs on the source's delivering thread. Throws HelperError on
  // failure.
  virtual void start(AudioSink sink) = 0;
  // Stops delivering; safe to call more than once. No sink call runs after it returns.
  virtual void stop() = 0;
  // The recorder tells the source that the default output changed.
  virtual void outputDeviceChanged() = 0;
  // Any thread. What the streams capture now; nothing for a source that cannot target
  // processes (the sink monitor).
  virtual std::optional<TapTarget> target() const = 0;
};

}  // namespace qh
