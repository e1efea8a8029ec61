// The one writer of standard output: JSON events, one compact object per line.
#pragma once

#include <nlohmann/json.hpp>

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

  // Any thread. Encodes on the calling thread; writes the line there too when nothing is
  // waiting and the stream takes it without waiting, otherwise it returns before the line is
  // written. An event holding NaN or an infinity anywhere is dropped whole.
  void emit(const nlohmann::ordered_json& event);

  // Any thread. Writes `line`, one event already encoded as `encode` would encode it (compact,
  // finite numbers only, no line feed), for events too large to build as a JSON value first.
  void emitEncoded(std::string line);

  // Any thread but the emitter's queue. Returns once every line emitted before the call has
  // been written or given up.
  void flush();

  // The line `emit` would write (without the line feed), or nothing when the event cannot be
  // encoded. Any thread.
  static std::optional<std::string> encode(const nlohmann::ordered_json& event);

 private:
  void write(const std::string& data);

  int fd_;
  std::mutex mutex_;
  int queued_ = 0;  // under mutex_: lines posted to the queue and not yet written
  SerialQueue queue_{"qv.capture.emitter"};
};

}  // namespace qh
