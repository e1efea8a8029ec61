#include "helper/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <vector>

#include "base/diagnostics.h"
#include "base/library_table.h"
#include "base/unicode_text.h"
#include "calendar_core/time_window.h"
#include "capture_core/path_text.h"
#include "helper/exits.h"
#include "helper/record_options.h"
#include "helper/runners.h"

namespace qh {

namespace {

template <class T>
T valueOrBadArguments(std::variant<T, std::string> checked) {
  if (auto* message = std::get_if<std::string>(&checked)) badArguments(*message);
  return std::get<T>(std::move(checked));
}

Args readArgs(const std::vector<std::string>& rest, const Args::Names& valuedOptions,
              const Args::Names& flagOptions) {
  return valueOrBadArguments(Args::parse(rest, valuedOptions, flagOptions));
}

// A file we can open for reading, or a folder we can list.
bool isReadableFileOrFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return ::access(path.c_str(), R_OK | X_OK) == 0;
  if (S_ISREG(st.st_mode)) return ::access(path.c_str(), R_OK) == 0;
  return false;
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

[[noreturn]] void runRecordSubcommand(const std::vector<std::string>& rest,
                                      const PlatformTables& platform) {
  // Every option is checked here, so that no bad argument can follow anything the recorder
  // starts.
  const Args args = readArgs(rest, recordValuedOptions(), recordFlagOptions());
  const RecordOptions options =
      valueOrBadArguments(parseRecordOptions(args, PathText::workingDirectory()));
  if (auto ignored = ignoredVideoOptions(args)) diagnostic(*ignored);
  // JSON text is UTF-8: such a path (the working directory's part too) comes back in the
  // result with U+FFFD in place of its bytes.
  for (const std::filesystem::path* path :
       {&options.wavPath, options.video ? &options.video->mp4Path : nullptr}) {
    if (path && !unicode::isValidUtf8(path->native())) {
      diagnostic("path is not UTF-8, the result names it with U+FFFD for the bytes shown as \\x: " +
                 PathText::escapedBytes(path->native()));
    }
  }
  runGuarded([&] { runRecord(platform, options); });
}

[[noreturn]] void runWatchSubcommand(const std::vector<std::string>& rest,
                                     const PlatformTables& platform) {
  int64_t intervalMs =
      valueOrBadArguments(checkWatchOptions(readArgs(rest, {"--interval-ms"}, {})));
  runGuarded([&] { runWatch(platform, intervalMs); });
}

[[noreturn]] void runPermissionsSubcommand(const std::vector<std::string>& rest,
                                           const PlatformTables& platform) {
  Args args = readArgs(rest, {}, {"--request", "--request-screen"});
  bool request = args.has("--request");
  bool requestScreen = args.has("--request-screen");
  runGuarded([&] { runPermissions(platform, request, requestScreen); });
}

[[noreturn]] void runCalendarSubcommand(const std::vector<std::string>& rest,
                                        const PlatformTables& platform) {
  Args args = readArgs(rest, {"--from", "--to", "--ics"}, {"--no-request"});
  auto from = args.value("--from");
  auto to = args.value("--to");
  if (!from || !to) badArguments("--from and --to are required");
  auto ics = args.value("--ics");
  if (ics && !isReadableFileOrFolder(*ics)) {
    badArguments("--ics must name a readable file or folder");
  }
  auto parsed = TimeWindow::parse(*from, *to);
  if (auto* error = std::get_if<WindowError>(&parsed)) badArguments(error->message);
  const TimeWindow window = std::get<TimeWindow>(parsed);
  bool request = !args.has("--no-request");
  runGuarded([&] { runCalendar(platform, window, request, ics); });
}

}  // namespace

std::variant<int64_t, std::string> checkWatchOptions(const Args& args) {
  auto interval = args.value("--interval-ms");
  if (!interval) return int64_t{1000};
  auto value = parseInteger(*interval);
  if (!value || *value < 1) return std::string("--interval-ms must be a positive integer");
  return *value;
}

void runEntry(int argc, char** argv, const PlatformTables& platform) {
  // A host that closed its end of standard output must not kill a recording before the WAV
  // file is finished: the write fails instead and the line is given up.
  // (Setting a disposition for a valid signal number cannot fail.)
  std::signal(SIGPIPE, SIG_IGN);
  // A library loaded on first need that is missing ends the run as a fatal error, from any
  // thread.
  setLibraryFailureHandler(&emitFatal);
  if (argc < 2) badArguments("missing subcommand");
  const std::string subcommand = argv[1];
  const std::vector<std::string> rest(argv + 2, argv + argc);
  if (subcommand == "record") runRecordSubcommand(rest, platform);
  if (subcommand == "watch") runWatchSubcommand(rest, platform);
  if (subcommand == "permissions") runPermissionsSubcommand(rest, platform);
  if (subcommand == "calendar") runCalendarSubcommand(rest, platform);
  if (subcommand == "-h" || subcommand == "--help" || subcommand == "help") printUsage();
  badArguments("unknown subcommand " + subcommand);
}

}  // namespace qh
