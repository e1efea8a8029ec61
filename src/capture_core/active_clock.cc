/*
 * Recorded time is kept as the sum of finished running segments plus the open one: a pause closes
 * a segment, and a resume opens the next.
 */
#include "capture_core/active_clock.h"

namespace qh {

namespace {
// A span that would be negative counts as 0, so an early time never wraps around.
uint64_t span(uint64_t from, uint64_t to) { return to > from ? to - from : 0; }
}  // namespace

void ActiveClock::start(uint64_t at) {
  std::lock_guard guard(lock_);
  // pauseStart_ may stay stale, since it is read only while paused_ is set and pause() writes it
  // first.
  before_ = 0;
  segmentStart_ = at;
  pausedTotal_ = 0;
  paused_ = false;
  pausedFlag_.store(false, std::memory_order_release);
  started_ = true;
}

bool ActiveClock::pause(uint64_t at) {
  std::lock_guard guard(lock_);
  if (!started_ || paused_) return false;
  // With start(100), pause(250) and resume(400), before_ becomes 150, so active(500) gives 150 +
  // 100 = 250 and pausedNanos(500) gives 150.
  before_ += span(segmentStart_, at);
  pauseStart_ = at;
  paused_ = true;
  pausedFlag_.store(true, std::memory_order_release);
  return true;
}

bool ActiveClock::resume(uint64_t at) {
  std::lock_guard guard(lock_);
  if (!started_ || !paused_) return false;
  pausedTotal_ += span(pauseStart_, at);
  segmentStart_ = at;
  paused_ = false;
  pausedFlag_.store(false, std::memory_order_release);
  return true;
}

uint64_t ActiveClock::active(uint64_t at) const {
  std::lock_guard guard(lock_);
  if (!started_) return 0;
  if (paused_) return before_;
  return before_ + span(segmentStart_, at);
}

uint64_t ActiveClock::pausedNanos(uint64_t at) const {
  std::lock_guard guard(lock_);
  return pausedTotal_ + (paused_ ? span(pauseStart_, at) : 0);
}

}  // namespace qh
