// The echo canceller's far end: the system audio being played, passed from the system-audio
// source's delivery to the microphone that cancels it. The recorder makes one and hands it to
// the microphone when it builds it.
#pragma once

#include <mutex>
#include <utility>

#include "capture_core/audio_buffer.h"

namespace qh {

class FarEndFeed {
 public:
  // The microphone's control path. `receiver` gets every buffer pushed from now on; it runs on
  // the pushing source's delivering thread (the sound server's main loop), so it only hands the
  // buffer on, and it must not call back into the feed.
  void connect(AudioSink receiver) {
    std::lock_guard lock(mutex_);
    receiver_ = std::move(receiver);
  }
  // The microphone's control path. No receiver call runs after it returns.
  void disconnect() { connect(nullptr); }

  // The system source's delivering thread. Does nothing while no receiver is connected.
  void push(const AudioBuffer& buffer) {
    std::lock_guard lock(mutex_);
    if (receiver_) receiver_(buffer);
  }

 private:
  std::mutex mutex_;
  AudioSink receiver_;  // under mutex_
};

}  // namespace qh
