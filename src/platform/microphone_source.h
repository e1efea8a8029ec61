// The microphone: the sound server's default source.
#pragma once

#include <functional>

#include "capture_core/audio_buffer.h"

namespace qh {

class MicrophoneSource {
 public:
  virtual ~MicrophoneSource() = default;

  // Set by the recorder before startEngine.
  virtual void setSink(AudioSink sink) = 0;
  virtual void setOnConfigurationChange(std::function<void()> handler) = 0;

  // Throws HelperError ("no-input-device", "internal").
  virtual void startEngine() = 0;
  // Never fails; safe when not running. Every buffer already captured has reached the sink
  // when it returns.
  virtual void stopEngine() = 0;
};

}  // namespace qh
