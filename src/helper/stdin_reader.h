// Host commands on standard input: one JSON object per line, {"cmd": "..."}.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "helper/host_command.h"

namespace qh {

class StdinReader {
 public:
  using Handler = std::function<void(HostCommand command)>;

  // The longest command line, without its line ending; a longer one is discarded as it arrives,
  // with one diagnostic, so that memory stays bounded whatever the host sends.
  static constexpr size_t kMaxLineBytes = size_t{64} * 1024;

  // Reads standard input.
  explicit StdinReader(Handler handler);
  // Reads `fd` (tests use a pipe); the descriptor stays the caller's.
  StdinReader(int fd, Handler handler);
  // Waits for the reading thread, which ends only after the end of input.
  ~StdinReader();
  StdinReader(const StdinReader&) = delete;
  StdinReader& operator=(const StdinReader&) = delete;

  // Once, from any thread. Starts the "stdin-reader" thread and returns at once. The handler
  // runs on that thread, one command at a time in line order, and finally with `stop` for the
  // end of input.
  void start();

  // The command text of one line (without its line ending), or nothing when the line is to be
  // ignored; `unparseable` tells a bad line from a blank one. Any thread.
  static std::optional<std::string> commandOf(std::string_view line, bool& unparseable);

 private:
  void readLoop();
  void handleLine(std::string_view line);

  int fd_;
  Handler handler_;
  std::optional<std::thread> thread_;
};

}  // namespace qh
