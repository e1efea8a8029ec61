// The video recorder's policy, without a clock, a screen or an encoder: which frames go into the
// MP4 and at what time, when the last picture is repeated, whether the window counts as present,
// and the video events each change produces.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "capture_core/video_events.h"
#include "capture_core/video_options.h"
#include "capture_core/video_picture.h"

namespace qh {

// A plain value owned by one video recorder and changed only on its queue. Times are active
// nanoseconds (pauses left out), as the recording's active clock gives them.
class VideoStateMachine {
 public:
  // `unavailable` and `stopped` are final.
  enum class Status { starting, recording, unavailable, stopped };

  // What to do with a fresh frame or a keepalive tick.
  struct Decision {
    enum class Kind { drop, append };
    Kind kind = Kind::drop;
    uint64_t ptsNanos = 0;  // append only

    static Decision drop() { return {}; }
    static Decision append(uint64_t pts) { return {Kind::append, pts}; }
    bool appends() const { return kind == Kind::append; }
    friend bool operator==(const Decision&, const Decision&) = default;
  };

  // An fps of 0 or less counts as 1.
  VideoStateMachine(VideoTarget target, int64_t fps, uint64_t keepaliveNanos);

  // Each returns the events to emit, in order: none when the change does not apply, never more
  // than one.
  std::vector<VideoEvent> started(PixelSize size);
  std::vector<VideoEvent> failed(VideoUnavailableReason reason);
  // Only a window target can be lost.
  std::vector<VideoEvent> targetLost();
  std::vector<VideoEvent> targetRegained();
  void stop();

  // A fresh frame, at most one per half frame interval.
  Decision frame(uint64_t activeNanos, bool paused);
  // The periodic tick: repeats the last picture once keepaliveNanos passed without one.
  Decision keepalive(uint64_t activeNanos, bool paused);

  const VideoTarget& target() const { return target_; }
  uint64_t frameIntervalNanos() const { return frameIntervalNanos_; }
  uint64_t keepaliveNanos() const { return keepaliveNanos_; }
  Status status() const { return status_; }
  bool targetPresent() const { return targetPresent_; }
  const std::optional<PixelSize>& size() const { return size_; }
  const std::optional<uint64_t>& lastPTS() const { return lastPTS_; }
  int64_t framesAppended() const { return framesAppended_; }
  int64_t keepalivesAppended() const { return keepalivesAppended_; }
  bool hasFrames() const { return lastPTS_.has_value(); }

 private:
  VideoTarget target_;
  uint64_t frameIntervalNanos_;
  uint64_t keepaliveNanos_;
  Status status_ = Status::starting;
  bool targetPresent_ = true;
  std::optional<PixelSize> size_;
  std::optional<uint64_t> lastPTS_;
  int64_t framesAppended_ = 0;
  int64_t keepalivesAppended_ = 0;
};

}  // namespace qh
