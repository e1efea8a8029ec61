// The subcommand runners. The entry point checks the options it owns, then hands over; no
// runner returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qh {

class Args;

struct RecordBasics {
  std::string out;
  int rate = 16000;
  std::string backend = "auto";
  bool aec = false;
};

[[noreturn]] void runRecord(const Args& args, const RecordBasics& basics);
[[noreturn]] void runWatch(int64_t intervalMs);
[[noreturn]] void runPermissions(bool request, bool requestScreen);
[[noreturn]] void runCalendar(const std::string& from, const std::string& to, bool request,
                              const std::optional<std::string>& icsPath);

// Ends the process with a fatal "internal" error for a subcommand that is not built yet.
[[noreturn]] void runnerMissing(const char* subcommand);

}  // namespace qh
