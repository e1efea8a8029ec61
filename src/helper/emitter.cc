#include "helper/emitter.h"

#include <cmath>

#include "base/write_all.h"

namespace qh {

namespace {

// nlohmann writes non-finite numbers as null; JSON cannot carry them, so such an event is
// refused instead of silently changing its meaning.
bool allFinite(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case nlohmann::ordered_json::value_t::object:
    case nlohmann::ordered_json::value_t::array:
      for (const auto& member : value) {
        if (!allFinite(member)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

Emitter& Emitter::shared() {
  static Emitter* emitter = new Emitter(STDOUT_FILENO);
  return *emitter;
}

Emitter::Emitter(int fd) : fd_(fd) {}

Emitter::~Emitter() { queue_.drainAndStop(); }

std::optional<std::string> Emitter::encode(const nlohmann::ordered_json& event) {
  if (!allFinite(event)) return std::nullopt;
  // Compact, "/" as is (nlohmann never escapes it), UTF-8 kept; bytes that are not UTF-8
  // (a path on Linux may hold any bytes) become U+FFFD rather than losing the whole event.
  return event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Emitter::emit(const nlohmann::ordered_json& event) {
  auto line = encode(event);
  if (!line) return;
  emitEncoded(std::move(*line));
}

void Emitter::emitEncoded(std::string line) {
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mutex_);
  if (queued_ == 0) {
    // Nothing waits before it: out at once while the stream has room, which spares the queue's
    // thread a wake-up for each of the ten level lines a second.
    const std::size_t done = writeWithoutWaiting(fd_, line);
    if (done == line.size() || done == kWriteGaveUp) return;
    line.erase(0, done);
  }
  ++queued_;
  queue_.post([this, data = std::move(line)] {
    write(data);
    std::lock_guard<std::mutex> done(mutex_);
    --queued_;
  });
}

void Emitter::flush() {
  queue_.sync([] {});
}

void Emitter::write(const std::string& data) {
  // The reader is gone or the stream broke: give up this line, try the next.
  (void)writeAll(fd_, data);
}

}  // namespace qh
