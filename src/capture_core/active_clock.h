// Recorded time: time since the start minus every pause, in nanoseconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qh {

// The one time base of a recording, shared by the session and the video recorder. It reads no
// clock: every call is given the current time of one monotonic clock (CLOCK_MONOTONIC ns).
// Thread-safe; each operation holds the lock for its whole body, but for isPaused(), which the
// sources ask about every fragment: it reads a flag that the lock's holders keep.
class ActiveClock {
 public:
  ActiveClock() = default;
  ActiveClock(const ActiveClock&) = delete;
  ActiveClock& operator=(const ActiveClock&) = delete;

  // Begins again from zero, also on a started or paused clock.
  void start(uint64_t at);
  bool isPaused() const { return pausedFlag_.load(std::memory_order_acquire); }
  // True when this call began a pause (started and running).
  bool pause(uint64_t at);
  // True when this call ended a pause.
  bool resume(uint64_t at);
  // Active time at `at`; stands still while paused; 0 before the first start.
  uint64_t active(uint64_t at) const;
  // Paused time at `at`, including a pause in progress.
  uint64_t pausedNanos(uint64_t at) const;

 private:
  mutable std::mutex lock_;
  uint64_t before_ = 0;
  uint64_t segmentStart_ = 0;
  uint64_t pauseStart_ = 0;
  uint64_t pausedTotal_ = 0;
  bool paused_ = false;
  std::atomic<bool> pausedFlag_{false};  // paused_, written with it under the lock
  bool started_ = false;
};

}  // namespace qh
