// The system-audio sources: per-stream capture of chosen playback streams, or the whole
// output through the default sink's monitor.
#pragma once

#include <string>

#include "platform/audio_buffer.h"

namespace qh {

class SystemAudioSource {
 public:
  virtual ~SystemAudioSource() = default;

  // "linux-process-tap" or "linux-sink-monitor".
  virtual std::string backend() const = 0;
  // Starts delivering; `sink` runs on the source's own queue. Throws HelperError on failure.
  virtual void start(AudioSink sink) = 0;
  // Stops delivering; safe to call more than once. No sink call runs after it returns.
  virtual void stop() = 0;
  // The recorder tells the source that the default output changed.
  virtual void outputDeviceChanged() = 0;
};

}  // namespace qh
