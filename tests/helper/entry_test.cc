#include "helper/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helper/exits.h"
#include "helper/record_options.h"
#include "tests/support/subprocess.h"

namespace qh {
namespace {

using test::helperBinary;
using test::run;

// The usage text as the host sees it, built line by line so that the indentation is counted
// independently of the program's own constant.
std::string expectedUsage() {
  // The text has no newline after its last line, so callers that compare process output add one.
  std::string s;
  s += "usage:\n";
  s += std::string(2, ' ') +
       "quillon-helper record --out <path.wav> [--rate 16000|48000] [--backend auto|tap|sck] "
       "[--aec]\n";
  s += std::string(27, ' ') + "[--capture-pid <pid>] [--capture-app <bundle-id>]\n";
  s += std::string(27, ' ') + "[--video-out <path.mp4> --video-target <pid>|screen\n";
  // One column deeper than the line above, because these options are nested inside the bracket
  // opened there at column 27.
  s += std::string(28, ' ') + "[--video-quality 1080p|720p] [--video-fps 15|30]]\n";
  s += std::string(2, ' ') + "quillon-helper watch [--interval-ms 1000]\n";
  s += std::string(2, ' ') + "quillon-helper permissions [--request] [--request-screen]\n";
  s += std::string(2, ' ') +
       "quillon-helper calendar --from <iso> --to <iso> [--no-request] [--ics <path>]";
  return s;
}

// The list is taken by value, so the insertion leaves the caller's case unchanged. An empty list
// gives a call with the program name alone, which is the "missing subcommand" case.
std::vector<std::string> helperArgv(std::vector<std::string> args) {
  args.insert(args.begin(), helperBinary());
  return args;
}

TEST(EntryHelp, PrintsTheUsageOnStandardOutputOnly) {
  // Ties the program's constant to the independent text first, so a wrong constant is told apart
  // from a wrong way of printing it.
  EXPECT_EQ(std::string(kUsage), expectedUsage());
  // The first element names its type because the list's element type is deduced from it; bare
  // braces offer nothing to deduce from. The last case shows that an unknown option after "help"
  // is not reported.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"help"}, {"-h"}, {"--help"}, {"help", "--no-such-option"}}) {
    auto r = run(helperArgv(args));
    EXPECT_EQ(r.out, expectedUsage() + "\n") << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    EXPECT_EQ(r.exitCode, 0) << args[0];
  }
}

// The message is stored without the log prefix and is pasted unescaped into the expected JSON, so
// it must not contain quotes, backslashes or control characters.
struct BadCase {
  std::vector<std::string> args;
  std::string message;
};

// Each case must fail in three places at once: diagnostic and usage on standard error, one
// fatal error event on standard output, exit code 2.
void expectBadArguments(const std::vector<BadCase>& cases,
                        const std::optional<std::string>& workingDir = std::nullopt) {
  for (const auto& c : cases) {
    std::string shown;
    // Brackets make empty arguments visible in a failure: {"record", "--out", ""} is shown as
    // [record] [--out] [].
    for (const auto& a : c.args) shown += "[" + a + "] ";
    auto r = run(helperArgv(c.args), {.workingDir = workingDir});
    // Both streams are compared whole, so an extra log line or a second event fails the case as
    // well.
    EXPECT_EQ(r.err, "[quillon-helper] " + c.message + "\n" + expectedUsage() + "\n") << shown;
    EXPECT_EQ(r.out, R"({"type":"error","code":"bad-arguments","message":")" + c.message +
                         R"(","fatal":true})" + "\n")
        << shown;
    EXPECT_EQ(r.exitCode, 2) << shown;
  }
}

// Subcommand names are case-sensitive, and each subcommand has its own options: --aec belongs to
// record and is unknown to watch. A repeated flag is accepted, so the case with two --aec fails at
// the valueless --rate. In the "extra" case the rate of 1 is also invalid but goes unreported,
// since the grammar is checked first.
TEST(EntryBadArguments, SubcommandAndGrammar) {
  expectBadArguments({
      {{}, "missing subcommand"},
      {{"HELP"}, "unknown subcommand HELP"},
      {{"Record", "--out", "a.wav"}, "unknown subcommand Record"},
      {{""}, "unknown subcommand "},
      {{"record", "--out"}, "missing value for --out"},
      {{"record", "--out=a.wav"}, "unknown argument --out=a.wav"},
      // The first bad element decides, before any value is checked.
      {{"record", "--bogus", "--out"}, "unknown argument --bogus"},
      {{"record", "--rate", "1", "--out", "a.wav", "extra"}, "unknown argument extra"},
      {{"record", "--out", "a.wav", "--aec", "--aec", "--rate"}, "missing value for --rate"},
      {{"watch", "--aec"}, "unknown argument --aec"},
      {{"permissions", "--request", "--interval-ms", "5"}, "unknown argument --interval-ms"},
      {{"calendar", "--ics"}, "missing value for --ics"},
  });
}

// The order shown is --out, then --rate, then --backend. An empty path counts as missing, and
// because the last value of a repeated option is the one used, an empty second --out cancels a
// good first one.
TEST(EntryBadArguments, RecordBasicsInCheckOrder) {
  expectBadArguments({
      {{"record"}, "--out is required"},
      {{"record", "--rate", "48000"}, "--out is required"},
      {{"record", "--out", ""}, "--out is required"},
      {{"record", "--out", "a.wav", "--out", ""}, "--out is required"},
      {{"record", "--out", "a.wav", "--rate", "1", "--backend", "x"},
       "--rate must be 16000 or 48000"},
      {{"record", "--out", "a.wav", "--backend", "TAP"}, "--backend must be auto, tap or sck"},
      {{"record", "--out", "a.wav", "--backend", ""}, "--backend must be auto, tap or sck"},
      // Record basics come before the capture and video options.
      {{"record", "--out", "a.wav", "--capture-pid", "0", "--backend", "x"},
       "--backend must be auto, tap or sck"},
  });
}

TEST(EntryBadArguments, IntegerRuleForRateAndInterval) {
  std::vector<BadCase> cases;
  // These fail for different reasons. "0x3e80" is 16000 in hexadecimal, which the integer rule
  // does not read; "-48000" and "44100" are integers but not permitted rates; the last one does
  // not fit in 64 bits.
  for (std::string rate : {"44100", "16k", "", "+", "-", "48000.0", " 48000", "48000 ", "++48000",
                           "-48000", "0x3e80", "99999999999999999999"}) {
    cases.push_back(
        {{"record", "--out", "a.wav", "--rate", rate}, "--rate must be 16000 or 48000"});
  }
  // "-0" is a valid integer with the value 0, so it fails for not being positive.
  // 9223372036854775808 is one more than the largest int64_t.
  for (std::string interval : {"0", "-5", "", "1.5", "+", "9223372036854775808", "1e3", "-0"}) {
    cases.push_back(
        {{"watch", "--interval-ms", interval}, "--interval-ms must be a positive integer"});
  }
  expectBadArguments(cases);
}

TEST(EntryBadArguments, CaptureAndVideoOptionsInCheckOrder) {
  // One character more than the longest accepted name.
  const std::string app513(513, 'a');
  // The process id limits are tried at 2147483648, one past the largest signed 32-bit value, and
  // at 4294967296, which would turn into 0 if cut to 32 bits. Among the video options, quality is
  // reported before the frame rate and the frame rate before the target. A malformed target is
  // refused even without --video-out. Output paths are compared after normalizing:
  // "./rec/../rec/a.wav" is "rec/a.wav".
  expectBadArguments({
      {{"record", "--out", "a.wav", "--capture-pid", "0"},
       "--capture-pid must be a positive integer"},
      {{"record", "--out", "a.wav", "--capture-pid", "-1"},
       "--capture-pid must be a positive integer"},
      {{"record", "--out", "a.wav", "--capture-pid", "4294967296"},
       "--capture-pid must be a positive integer"},
      {{"record", "--out", "a.wav", "--capture-pid", "2147483648"},
       "--capture-pid must be a positive integer"},
      {{"record", "--out", "a.wav", "--capture-pid", ""},
       "--capture-pid must be a positive integer"},
      {{"record", "--out", "a.wav", "--capture-app", ""},
       "--capture-app must be 1 to 512 characters"},
      {{"record", "--out", "a.wav", "--capture-app", app513},
       "--capture-app must be 1 to 512 characters"},
      // The capture request is checked before the video options.
      {{"record", "--out", "a.wav", "--video-fps", "60", "--capture-pid", "x"},
       "--capture-pid must be a positive integer"},
      {{"record", "--out", "a.wav", "--video-fps", "60"}, "--video-fps must be 15 or 30"},
      {{"record", "--out", "a.wav", "--video-quality", "4k", "--video-fps", "60"},
       "--video-quality must be 1080p or 720p"},
      {{"record", "--out", "a.wav", "--video-target", "0", "--video-fps", "60"},
       "--video-fps must be 15 or 30"},
      {{"record", "--out", "a.wav", "--video-out", "v.mp4"},
       "--video-target is required with --video-out"},
      {{"record", "--out", "a.wav", "--video-out", "v.mp4", "--video-target", "0"},
       "--video-target must be a process id or screen"},
      {{"record", "--out", "a.wav", "--video-target", "Screen"},
       "--video-target must be a process id or screen"},
      {{"record", "--out", "a.wav", "--video-out", "", "--video-target", "screen"},
       "--video-out needs a path"},
      {{"record", "--out", "rec/a.wav", "--video-out", "./rec/../rec/a.wav", "--video-target",
        "screen"},
       "--video-out must differ from --out"},
  });
}

TEST(EntryBadArguments, VideoOutIsComparedAgainstTheWorkingDirectory) {
  test::TempDir dir;
  // The directory has to exist, since the child's working directory is reached through "rec/..".
  // From there "a.wav" and the absolute "rec/../a.wav" name the same file, although the two
  // strings differ. The target 12 is well formed, so the comparison of paths is what fails.
  ASSERT_EQ(::mkdir(dir.file("rec").c_str(), 0755), 0);
  expectBadArguments({{{"record", "--out", "a.wav", "--video-out", dir.file("rec/../a.wav"),
                        "--video-target", "12"},
                       "--video-out must differ from --out"}},
                     dir.file("rec/.."));
}

TEST(EntryBadArguments, CalendarWindowAndIcsPath) {
  // X and Y are not ISO times, yet the bad path is what gets reported. /dev/null can be read but
  // is neither a regular file nor a folder, so being readable is not enough.
  expectBadArguments({
      {{"calendar"}, "--from and --to are required"},
      {{"calendar", "--from", "X"}, "--from and --to are required"},
      {{"calendar", "--to", "X", "--no-request"}, "--from and --to are required"},
      // The window's presence is checked before the path.
      {{"calendar", "--ics", "/no/such/file", "--from", "X"}, "--from and --to are required"},
      {{"calendar", "--from", "X", "--to", "Y", "--ics", "/no/such/file"},
       "--ics must name a readable file or folder"},
      {{"calendar", "--from", "X", "--to", "Y", "--ics", ""},
       "--ics must name a readable file or folder"},
      {{"calendar", "--from", "X", "--to", "Y", "--ics", "/dev/null"},
       "--ics must name a readable file or folder"},
  });
}

// A host that has closed its end of standard output must not kill the helper by SIGPIPE (a
// recording would lose its WAV header): the write fails and the process ends by its own code.
TEST(EntryExit, AClosedStandardOutputDoesNotKillTheProcess) {
  int fds[2];
  // The read end is closed before the child is started. If the child inherited it, the pipe would
  // still have a reader and the write would succeed into its buffer.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string binary = helperBinary();
  // "record" without --out fails during argument checking, so the process writes its error event
  // at once and should end with code 2.
  std::vector<char*> argv = {binary.data(), const_cast<char*>("record"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A process killed by SIGPIPE has not exited normally, so this check fails and the message gives
  // the signal's number.
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST(EntryChecks, RecordBasicsAcceptTheIntegerRuleAndTakeTheLastValue) {
  struct Want {
    std::string out;
    SampleRate rate;
    SystemBackend backend;
    bool aec;
  };
  struct Case {
    std::vector<std::string> rest;
    Want want;
  } cases[] = {
      {{"--out", "a.wav"}, {"/w/a.wav", kRate16k, SystemBackend::automatic, false}},
      {{"--out", "a.wav", "--rate", "+48000"},
       {"/w/a.wav", kRate48k, SystemBackend::automatic, false}},
      {{"--out", "a.wav", "--rate", "048000", "--backend", "sck"},
       {"/w/a.wav", kRate48k, SystemBackend::sck, false}},
      {{"--out", "a.wav", "--out", "b.wav", "--aec", "--backend", "tap"},
       {"/w/b.wav", kRate16k, SystemBackend::tap, true}},
      {{"--out", "--rate"}, {"/w/--rate", kRate16k, SystemBackend::automatic, false}},
  };
  for (const auto& c : cases) {
    auto args = std::get<Args>(Args::parse(c.rest, recordValuedOptions(), recordFlagOptions()));
    auto options = std::get<RecordOptions>(parseRecordOptions(args, "/w"));
    EXPECT_EQ(options.wavPath, c.want.out);
    EXPECT_EQ(options.sampleRate, c.want.rate);
    EXPECT_EQ(options.backend, c.want.backend);
    EXPECT_EQ(options.aec, c.want.aec);
  }
}

// Video options without --video-out are accepted and change nothing, with one diagnostic
// naming them.
TEST(EntryChecks, VideoOptionsWithoutVideoOutAreNamedAsIgnored) {
  struct Case {
    std::vector<std::string> rest;
    std::optional<std::string> note;
  } cases[] = {
      {{"--out", "a.wav"}, std::nullopt},
      {{"--out", "a.wav", "--video-target", "screen"},
       "ignoring --video-target without --video-out"},
      {{"--out", "a.wav", "--video-fps", "30", "--video-quality", "720p", "--video-target", "42"},
       "ignoring --video-target, --video-quality, --video-fps without --video-out"},
      {{"--out", "a.wav", "--video-out", "v.mp4", "--video-target", "screen"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto args = std::get<Args>(Args::parse(c.rest, recordValuedOptions(), recordFlagOptions()));
    const auto options = std::get<RecordOptions>(parseRecordOptions(args, "/w"));
    EXPECT_EQ(options.video.has_value(), args.value("--video-out").has_value());
    EXPECT_EQ(ignoredVideoOptions(args), c.note) << c.rest.back();
  }
}

TEST(EntryChecks, WatchIntervalDefaultsAndAcceptsSignedDigits) {
  auto interval = [](std::vector<std::string> rest) {
    return checkWatchOptions(std::get<Args>(Args::parse(rest, {"--interval-ms"}, {})));
  };
  // With no option given, the interval is 1000 ms, as the usage text states.
  EXPECT_EQ(std::get<int64_t>(interval({})), 1000);
  EXPECT_EQ(std::get<int64_t>(interval({"--interval-ms", "+250"})), 250);
  EXPECT_EQ(std::get<int64_t>(interval({"--interval-ms", "0001"})), 1);
}

// Both ends of the int64_t range are accepted and the next value beyond each is refused. The
// negative limit is one larger in magnitude than the positive one, so a parser that builds the
// positive number first and then negates it would overflow there. The long row of zeros shows that
// the value decides, not the number of digits.
TEST(IntegerRule, SignsLeadingZerosAndOverflow) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+42", 42},
      {"007", 7},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"00000000000000000000000000001", 1},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"١", std::nullopt},  // a digit, but not a decimal ASCII one
  };
  for (const auto& c : cases) EXPECT_EQ(parseInteger(c.text), c.value) << c.text;
}

TEST(ExitCodes, FatalErrorsExitOneOrThreeForDeniedPermissions) {
  // The "threadsafe" style runs the test binary again for each death test instead of continuing in
  // a plain fork, which matters if threads exist by then.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      emitFatal(HelperError("mic-permission-denied", "Microphone permission is not granted")),
      testing::ExitedWithCode(3), "");
  EXPECT_EXIT(emitFatal(HelperError("system-audio-permission-denied", "x")),
              testing::ExitedWithCode(3), "");
  EXPECT_EXIT(emitFatal(HelperError("io-error", "write failed: No space left on device")),
              testing::ExitedWithCode(1), "");
  // The phrase "permission-denied" occurs in this code too, but not at its end, and the exit code
  // is 1. Finding the phrase somewhere in the code must therefore not be enough for exit code 3.
  EXPECT_EXIT(emitFatal(HelperError("permission-denied-later", "x")), testing::ExitedWithCode(1),
              "");
}

}  // namespace
}  // namespace qh
