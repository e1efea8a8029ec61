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
  const auto type = event.is_object() ? event.find("type") : event.end();
  const bool levels = type != event.end() && *type == "levels";
  add(std::move(*line), levels);
}

void Emitter::emitEncoded(std::string line) { add(std::move(line), false); }

void Emitter::add(std::string line, bool replaceable) {
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mutex_);
  if (waiting_.empty() && !writing_) {
    // Nothing waits before it: out at once while the stream has room, which spares the queue's
    // thread a wake-up for each of the ten level lines a second.
    const std::size_t done = writeWithoutWaiting(fd_, line);
    if (done == line.size() || done == kWriteGaveUp) return;
    line.erase(0, done);
    // The rest of a line begun must follow it as it is.
    replaceable = false;
  }
  if (replaceable && !waiting_.empty() && waiting_.back().replaceable) {
    waiting_.back().text = std::move(line);
    return;
  }
  waiting_.push_back({std::move(line), replaceable});
  if (draining_) return;
  draining_ = true;
  queue_.post([this] { drain(); });
}

void Emitter::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!waiting_.empty()) {
    const std::string text = std::move(waiting_.front().text);
    waiting_.pop_front();
    writing_ = true;
    lock.unlock();
    // The reader is gone or the stream broke: give up this line, try the next.
    (void)writeAll(fd_, text);
    lock.lock();
    writing_ = false;
    room_.notify_all();
  }
  draining_ = false;
}

void Emitter::flush() {
  queue_.sync([] {});
}

void Emitter::waitForRoom() {
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [this] { return waiting_.size() < kRoomLines; });
}

}  // namespace qh
