// Process entry: subcommand dispatch, the option grammar, the checks the entry owns, and the
// ways out of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/helper_error.h"
#include "capture_core/option_text.h"
#include "helper/runners.h"

namespace qh {

// The parsed options of one subcommand.
class Args {
 public:
  using Names = std::set<std::string, std::less<>>;

  // Parses `rest` (the arguments after the subcommand). On the first bad element it calls
  // badArguments and does not return.
  Args(const std::vector<std::string>& rest, const Names& valuedOptions, const Names& flagOptions);

  // The same without leaving the process: the set, or the message of the first bad element.
  static std::variant<Args, std::string> parse(const std::vector<std::string>& rest,
                                               const Names& valuedOptions,
                                               const Names& flagOptions);

  // The valued options given, each with its last value.
  OptionValues values;
  // The bare flags given.
  Names flags;

  std::optional<std::string> value(std::string_view option) const;
  bool has(std::string_view flag) const { return flags.find(flag) != flags.end(); }

 private:
  Args() = default;
};

// The usage text, eight lines without a final line feed.
extern const char* const kUsage;

// The integer rule of every numeric option: optional sign, decimal digits, fits 64 bits.
std::optional<int64_t> parseInteger(std::string_view text);

// Option checks the entry owns, without leaving the process: the value, or the message.
std::variant<RecordBasics, std::string> checkRecordBasics(const Args& args);
std::variant<int64_t, std::string> checkWatchOptions(const Args& args);

// Any thread. Diagnostic and usage on standard error, a fatal "bad-arguments" error event,
// exit 2.
[[noreturn]] void badArguments(const std::string& message);

// Any thread. A fatal error event, then exit 3 for a denied permission, else 1.
[[noreturn]] void emitFatal(const HelperError& error);

// Any thread but the emitter's. Waits until every emitted event is written, then ends the
// process with `code`.
[[noreturn]] void exitAfterFlush(int code);

// Main thread, before MainQueue::shared().run(). SIGINT and SIGTERM no longer end the process;
// each delivery runs `handler` on the main queue.
void onTerminationSignals(std::function<void(int)> handler);

// The program: reads argv, dispatches, never returns.
[[noreturn]] void runEntry(int argc, char** argv);

}  // namespace qh
