// The one writer of standard output: JSON events, one compact object per line.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/dispatch.h"

namespace qh {

class Emitter {
 public:
  // The process-wide instance, writing to standard output. Created on first use; never
  // destroyed, so threads still emitting while the process exits find it intact.
  static Emitter& shared();

  // Writes to `fd` (tests use a pipe). The descriptor stays the caller's.
  explicit Emitter(int fd);
  // Writes what was emitted so far, then stops the queue. Not on the emitter's queue.
  ~Emitter();
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Lines waiting for the reader of standard output beyond which waitForRoom() waits.
  static constexpr std::size_t kRoomLines = 64;

  // Any thread. Encodes on the calling thread; writes the line there too when nothing is
  // waiting and the stream takes it without waiting, otherwise it returns before the line is
  // written. An event holding NaN or an infinity anywhere is dropped whole. A `levels` event
  // is a reading of the moment: one still waiting behind a reader that fell behind is replaced
  // by the next, so that a stalled reader costs at most one of them; every other line is kept.
  void emit(const nlohmann::ordered_json& event);

  // Any thread. Writes `line`, one event already encoded as `encode` would encode it (compact,
  // finite numbers only, no line feed), for events too large to build as a JSON value first.
  void emitEncoded(std::string line);

  // Any thread but the emitter's queue. Returns once every line emitted before the call has
  // been written or given up.
  void flush();

  // Any thread but the emitter's queue. Returns once fewer than kRoomLines lines wait to be
  // written: a producer that can wait (the reader of the host's commands) is held back by a
  // host that does not read its events, instead of the lines piling up in memory.
  void waitForRoom();

  // The line `emit` would write (without the line feed), or nothing when the event cannot be
  // encoded. Any thread.
  static std::optional<std::string> encode(const nlohmann::ordered_json& event);

 private:
  struct Line {
    std::string text;  // with its line feed
    bool replaceable;  // a levels line: a newer one may take its place while it waits
  };
  // The emitter's queue: writes the waiting lines, oldest first, until none is left.
  void drain();
  void add(std::string line, bool replaceable);

  int fd_;
  std::mutex mutex_;
  std::condition_variable room_;
  // Under mutex_: the lines not yet written, oldest first; whether a line is being written (it
  // left `waiting_`, its write has not returned); whether a drain is posted.
  std::deque<Line> waiting_;
  bool writing_ = false;
  bool draining_ = false;
  SerialQueue queue_{"qv.capture.emitter"};
};

}  // namespace qh
