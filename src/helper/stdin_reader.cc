#include "helper/stdin_reader.h"

#include <pthread.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/diagnostics.h"

namespace qh {

namespace {

// The line as valid UTF-8 (ill-formed bytes become U+FFFD) with horizontal white space (tab
// and the space separators) trimmed from both ends.
std::string trimmedUtf8(std::string_view line) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
  int32_t begin = 0;
  int32_t end = text.length();
  while (begin < end && u_isblank(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
  while (end > begin) {
    int32_t last = text.moveIndex32(end, -1);
    if (!u_isblank(text.char32At(last))) break;
    end = last;
  }
  std::string out;
  text.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

}  // namespace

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
  std::string text = trimmedUtf8(line);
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
    handler_(*command);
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
  handler_("eof");
}

}  // namespace qh
