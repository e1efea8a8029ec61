#include "helper/stdin_reader.h"

#include <nlohmann/json.hpp>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "base/diagnostics.h"
#include "base/unicode_text.h"

namespace qh {

StdinReader::StdinReader(Handler handler) : StdinReader(STDIN_FILENO, std::move(handler)) {}

StdinReader::StdinReader(int fd, Handler handler) : fd_(fd), handler_(std::move(handler)) {}

StdinReader::~StdinReader() {
  if (thread_ && thread_->joinable()) thread_->join();
}

void StdinReader::start() {
  thread_.emplace([this] {
    // Naming is cosmetic (debuggers, /proc); a failure changes nothing.
    (void)pthread_setname_np(pthread_self(), "stdin-reader");
    readLoop();
  });
}

std::optional<std::string> StdinReader::commandOf(std::string_view line, bool& unparseable) {
  unparseable = false;
  // Valid UTF-8 without the horizontal white space at either end.
  std::string text = unicode::trimmedBlanks(line);
  if (text.empty()) return std::nullopt;
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_object()) {
    auto cmd = json.find("cmd");
    if (cmd != json.end() && cmd->is_string()) return cmd->get<std::string>();
  }
  unparseable = true;
  return std::nullopt;
}

void StdinReader::handleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  bool unparseable = false;
  if (auto command = commandOf(line, unparseable)) {
    handler_(hostCommandNamed(*command));
  } else if (unparseable) {
    diagnostic("ignoring unparseable stdin line");
  }
}

void StdinReader::readLoop() {
  std::string pending;
  // Inside a line longer than kMaxLineBytes: its bytes are dropped until its line feed.
  bool discarding = false;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input; a read error counts as one
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t newline = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, newline);
      if (!discarding && pending.size() + piece.size() > kMaxLineBytes) {
        diagnostic("ignoring stdin line longer than 64 KiB");
        discarding = true;
        pending.clear();
        pending.shrink_to_fit();
      }
      if (!discarding) pending.append(piece);
      if (newline == std::string_view::npos) break;
      if (!discarding) handleLine(pending);
      discarding = false;
      pending.clear();
      chunk.remove_prefix(newline + 1);
    }
  }
  // A last line without its line feed still counts.
  if (!discarding && !pending.empty()) handleLine(pending);
  handler_(HostCommand::stop);
}

}  // namespace qh
