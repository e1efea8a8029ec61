/*
 * Decides whether a fresh picture or keepalive tick is appended, and turns stream changes into
 * events. Nothing is appended until started has moved the status to recording. Both deciding
 * methods share lastPTS_, so a repeated picture also holds back the next fresh one.
 */
#include "capture_core/video_state_machine.h"

#include <algorithm>

namespace qh {

// Clamping before the cast matters: zero would divide by zero, and a negative fps would become a
// huge divisor.
VideoStateMachine::VideoStateMachine(VideoTarget target, int64_t fps, uint64_t keepaliveNanos)
    : target_(target),
      frameIntervalNanos_(1'000'000'000ULL / static_cast<uint64_t>(std::max<int64_t>(fps, 1))),
      keepaliveNanos_(keepaliveNanos) {}

std::vector<VideoEvent> VideoStateMachine::started(PixelSize size) {
  if (status_ != Status::starting) return {};
  status_ = Status::recording;
  size_ = size;
  return {VideoEvent::recording(target_, size)};
}

std::vector<VideoEvent> VideoStateMachine::failed(VideoUnavailableReason reason) {
  if (status_ != Status::starting && status_ != Status::recording) return {};
  status_ = Status::unavailable;
  return {VideoEvent::unavailable(reason)};
}

std::vector<VideoEvent> VideoStateMachine::targetLost() {
  if (status_ != Status::recording || target_.isScreen() || !targetPresent_) return {};
  targetPresent_ = false;
  return {VideoEvent::targetLost()};
}

std::vector<VideoEvent> VideoStateMachine::targetRegained() {
  if (status_ != Status::recording || targetPresent_ || !size_) return {};
  targetPresent_ = true;
  return {VideoEvent::recording(target_, *size_)};
}

// An unavailable status stays, so stopping does not hide a failure.
void VideoStateMachine::stop() {
  if (status_ == Status::starting || status_ == Status::recording) status_ = Status::stopped;
}

// At 30 fps the interval is 33,333,333 ns: after a picture at 0, a frame at 16,666,665 is dropped
// and one at 16,666,666 appended.
VideoStateMachine::Decision VideoStateMachine::frame(uint64_t activeNanos, bool paused) {
  if (status_ != Status::recording || paused || !targetPresent_) return Decision::drop();
  // Frames faster than the rate are thinned: one is taken once half an interval has passed.
  if (lastPTS_ && activeNanos < *lastPTS_ + frameIntervalNanos_ / 2) return Decision::drop();
  lastPTS_ = activeNanos;
  ++framesAppended_;
  return Decision::append(activeNanos);
}

// Ignores targetPresent_, unlike frame, so the last picture still repeats while the window is
// lost.
VideoStateMachine::Decision VideoStateMachine::keepalive(uint64_t activeNanos, bool paused) {
  if (status_ != Status::recording || paused || !lastPTS_) return Decision::drop();
  if (activeNanos < *lastPTS_ + keepaliveNanos_) return Decision::drop();
  lastPTS_ = activeNanos;
  ++keepalivesAppended_;
  return Decision::append(activeNanos);
}

}  // namespace qh
