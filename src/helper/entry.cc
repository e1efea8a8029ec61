#include "helper/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/diagnostics.h"
#include "base/dispatch.h"
#include "capture_core/capture_request.h"
#include "capture_core/video_options.h"
#include "helper/emitter.h"
#include "helper/events.h"
#include "helper/record_options.h"

namespace qh {

const char* const kUsage =
    "usage:\n"
    "  quillon-helper record --out <path.wav> [--rate 16000|48000] [--backend auto|tap|sck] "
    "[--aec]\n"
    "                           [--capture-pid <pid>] [--capture-app <bundle-id>]\n"
    "                           [--video-out <path.mp4> --video-target <pid>|screen\n"
    "                            [--video-quality 1080p|720p] [--video-fps 15|30]]\n"
    "  quillon-helper watch [--interval-ms 1000]\n"
    "  quillon-helper permissions [--request] [--request-screen]\n"
    "  quillon-helper calendar --from <iso> --to <iso> [--no-request] [--ics <path>]";

namespace {

// Writes all of `text` to `fd`; a failing stream is given up (nowhere to report it).
void writeFully(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

template <class T>
T valueOrBadArguments(std::variant<T, std::string> checked) {
  if (auto* message = std::get_if<std::string>(&checked)) badArguments(*message);
  return std::get<T>(std::move(checked));
}

// A file we can open for reading, or a folder we can list.
bool isReadableFileOrFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return ::access(path.c_str(), R_OK | X_OK) == 0;
  if (S_ISREG(st.st_mode)) return ::access(path.c_str(), R_OK) == 0;
  return false;
}

[[noreturn]] void printUsage() {
  std::string text(kUsage);
  text.push_back('\n');
  writeFully(STDOUT_FILENO, text);
  std::_Exit(0);
}

Args::Names recordValuedOptions() {
  Args::Names names = {"--out", "--rate", "--backend"};
  names.insert(CaptureRequest::flags.begin(), CaptureRequest::flags.end());
  names.insert(VideoOptions::flags.begin(), VideoOptions::flags.end());
  return names;
}

// Runs a subcommand's runner; a failure that escapes it ends the process as a fatal error.
template <class F>
[[noreturn]] void runGuarded(F&& runner) {
  try {
    runner();
  } catch (const HelperError& error) {
    emitFatal(error);
  } catch (const std::exception& error) {
    emitFatal(HelperError("internal", error.what()));
  }
  emitFatal(HelperError("internal", "the subcommand ended without a result"));
}

[[noreturn]] void runRecordSubcommand(const std::vector<std::string>& rest) {
  Args args(rest, recordValuedOptions(), {"--aec"});
  RecordBasics basics = valueOrBadArguments(checkRecordBasics(args));
  // The capture and video options are checked here too, so that no bad argument can follow
  // anything the recorder starts; the runner reads the same values again.
  (void)parseRecordOptions(args, basics);
  runGuarded([&] { runRecord(args, basics); });
}

[[noreturn]] void runWatchSubcommand(const std::vector<std::string>& rest) {
  Args args(rest, {"--interval-ms"}, {});
  int64_t intervalMs = valueOrBadArguments(checkWatchOptions(args));
  runGuarded([&] { runWatch(intervalMs); });
}

[[noreturn]] void runPermissionsSubcommand(const std::vector<std::string>& rest) {
  Args args(rest, {}, {"--request", "--request-screen"});
  bool request = args.has("--request");
  bool requestScreen = args.has("--request-screen");
  runGuarded([&] { runPermissions(request, requestScreen); });
}

[[noreturn]] void runCalendarSubcommand(const std::vector<std::string>& rest) {
  Args args(rest, {"--from", "--to", "--ics"}, {"--no-request"});
  auto from = args.value("--from");
  auto to = args.value("--to");
  if (!from || !to) badArguments("--from and --to are required");
  auto ics = args.value("--ics");
  if (ics && !isReadableFileOrFolder(*ics)) {
    badArguments("--ics must name a readable file or folder");
  }
  bool request = !args.has("--no-request");
  runGuarded([&] { runCalendar(*from, *to, request, ics); });
}

}  // namespace

Args::Args(const std::vector<std::string>& rest, const Names& valuedOptions,
           const Names& flagOptions) {
  auto parsed = parse(rest, valuedOptions, flagOptions);
  if (auto* message = std::get_if<std::string>(&parsed)) badArguments(*message);
  *this = std::get<Args>(std::move(parsed));
}

std::variant<Args, std::string> Args::parse(const std::vector<std::string>& rest,
                                            const Names& valuedOptions, const Names& flagOptions) {
  Args args;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& element = rest[i];
    if (valuedOptions.count(element)) {
      if (i + 1 == rest.size()) return "missing value for " + element;
      args.values[element] = rest[i + 1];
      ++i;
    } else if (flagOptions.count(element)) {
      args.flags.insert(element);
    } else {
      return "unknown argument " + element;
    }
  }
  return args;
}

std::optional<std::string> Args::value(std::string_view option) const {
  auto it = values.find(option);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> parseInteger(std::string_view text) { return OptionText::parseInt64(text); }

std::variant<RecordBasics, std::string> checkRecordBasics(const Args& args) {
  RecordBasics basics;
  auto out = args.value("--out");
  if (!out || out->empty()) return std::string("--out is required");
  basics.out = *out;
  if (auto rate = args.value("--rate")) {
    auto value = parseInteger(*rate);
    if (!value || (*value != 16000 && *value != 48000)) {
      return std::string("--rate must be 16000 or 48000");
    }
    basics.rate = static_cast<int>(*value);
  }
  if (auto backend = args.value("--backend")) {
    if (*backend != "auto" && *backend != "tap" && *backend != "sck") {
      return std::string("--backend must be auto, tap or sck");
    }
    basics.backend = *backend;
  }
  basics.aec = args.has("--aec");
  return basics;
}

std::variant<int64_t, std::string> checkWatchOptions(const Args& args) {
  auto interval = args.value("--interval-ms");
  if (!interval) return int64_t{1000};
  auto value = parseInteger(*interval);
  if (!value || *value < 1) return std::string("--interval-ms must be a positive integer");
  return *value;
}

void badArguments(const std::string& message) {
  diagnostic(message);
  std::string usage(kUsage);
  usage.push_back('\n');
  writeFully(STDERR_FILENO, usage);
  Emitter::shared().emit(ErrorEvent{"bad-arguments", message, true}.toJson());
  exitAfterFlush(2);
}

void emitFatal(const HelperError& error) {
  Emitter::shared().emit(ErrorEvent{error.code, error.message, true}.toJson());
  exitAfterFlush(error.isPermissionDenied() ? 3 : 1);
}

void exitAfterFlush(int code) {
  Emitter::shared().flush();
  // Diagnostics still waiting for a slow reader of standard error get a moment, not more: a
  // host that never reads it must not keep the process from ending.
  (void)flushDiagnostics(std::chrono::milliseconds(500));
  // _Exit, not exit: other threads (queues, the stdin reader) are still running, and static
  // destructors racing them would be worse than skipping them. Standard output is written only
  // by the emitter, so nothing buffered is lost.
  std::_Exit(code);
}

void onTerminationSignals(std::function<void(int)> handler) {
  MainQueue::shared().onTerminationSignals(std::move(handler));
}

void runEntry(int argc, char** argv) {
  // A host that closed its end of standard output must not kill a recording before the WAV
  // file is finished: the write fails instead and the line is given up.
  // (Setting a disposition for a valid signal number cannot fail.)
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) badArguments("missing subcommand");
  const std::string subcommand = argv[1];
  const std::vector<std::string> rest(argv + 2, argv + argc);
  if (subcommand == "record") runRecordSubcommand(rest);
  if (subcommand == "watch") runWatchSubcommand(rest);
  if (subcommand == "permissions") runPermissionsSubcommand(rest);
  if (subcommand == "calendar") runCalendarSubcommand(rest);
  if (subcommand == "-h" || subcommand == "--help" || subcommand == "help") printUsage();
  badArguments("unknown subcommand " + subcommand);
}

}  // namespace qh
