/*
 * Checks how lines of input become host commands, first through the static line parser alone and
 * then through a running reader fed from a pipe. In the pipe tests the test thread writes bytes,
 * the reader's thread calls the handler, and a mutex-guarded collector lets the test wait for an
 * expected number of commands. Diagnostics are checked by pointing standard error at a second
 * pipe. The reader lives in an inner block, so it is destroyed before its descriptor is closed and
 * before the results are compared without the lock.
 */
#include "helper/stdin_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qh {
namespace {

using namespace std::chrono_literals;

// Command names are returned as written, so "Pause" parses here; whether a name is known is a
// separate question from whether the line is readable.
TEST(StdinReaderLines, TrimParseAndRejectByTheCommandRules) {
  struct Case {
    std::string line;
    std::optional<std::string> command;
    // Separates the two ways of getting no command: a blank line is skipped quietly (false), while
    // malformed input is reported (true).
    bool unparseable;
  } cases[] = {
      {"", std::nullopt, false},
      {"   ", std::nullopt, false},
      {"\t \xC2\xA0\xE3\x80\x80", std::nullopt, false},  // tab, no-break and ideographic spaces
      {"pause", std::nullopt, true},
      {"\"pause\"", std::nullopt, true},
      {"[\"pause\"]", std::nullopt, true},
      {"{\"cmd\":1}", std::nullopt, true},
      {"{\"cmd\":null}", std::nullopt, true},
      {"{}", std::nullopt, true},
      {"{\"cmd\":\"stop\"} {}", std::nullopt, true},
      {"{\"cmd\":\"pause\"}", "pause", false},
      {" \t{\"cmd\": \"stop\", \"reason\": \"user\"}\t ", "stop", false},
      {"\xE3\x80\x80{\"cmd\":\"resume\"}\xC2\xA0", "resume", false},
      {"{\"cmd\":\"Pause\"}", "Pause", false},
      {"{\"other\":[1,2],\"cmd\":\"eof\"}", "eof", false},
      // Bytes that are not UTF-8 become the replacement character instead of failing the line.
      {"{\"cmd\":\"pa\xFFuse\"}", "pa\xEF\xBF\xBDuse", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a call that leaves the flag untouched fails
    // the case.
    bool unparseable = !c.unparseable;
    EXPECT_EQ(StdinReader::commandOf(c.line, unparseable), c.command) << c.line;
    EXPECT_EQ(unparseable, c.unparseable) << c.line;
  }
}

const char* nameOf(HostCommand command) {
  switch (command) {
    case HostCommand::pause:
      return "pause";
    case HostCommand::resume:
      return "resume";
    case HostCommand::stop:
      return "stop";
    case HostCommand::unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators, since the switch has no default.
  return "?";
}

// Collects what the handler receives, with the name of the thread it ran on.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> commands;
  std::vector<std::string> threads;

  // The returned handler captures this object, so it must outlive the reader; the tests declare it
  // first for that reason.
  StdinReader::Handler handler() {
    return [this](HostCommand command) {
      // Sixteen bytes is the Linux limit for a thread name, terminator included.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex);
      commands.push_back(nameOf(command));
      threads.push_back(name);
      changed.notify_all();
    };
  }
  // Succeeds once at least count commands have arrived, and gives up with false after five seconds
  // so that a lost command cannot hang the test.
  bool waitFor(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return commands.size() >= count; });
  }
};

// Sends standard error to a pipe for the life of the object, to read the diagnostics.
class CapturedStderr {
 public:
  CapturedStderr() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~CapturedStderr() { restore(); }
  std::string finish() {
    // Restoring first closes the pipe's last write end in this process; without that the read loop
    // would block instead of reaching end of file.
    restore();
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(read_, buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(read_);
    read_ = -1;
    return text;
  }

 private:
  void restore() {
    // Makes a second call harmless: the destructor runs after finish() has already restored the
    // descriptor.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int read_ = -1, saved_ = -1;
};

void writeAll(int fd, const std::string& text) {
  // A write larger than the pipe's free space blocks until the reader drains it, so long texts
  // need a started reader. A failed assertion leaves only this helper, not the calling test.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(StdinReader, HandsOverCommandsInOrderOnItsThreadThenStopAtTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Received received;
  CapturedStderr err;
  {
    StdinReader reader(fds[0], received.handler());
    reader.start();
    // Only the first line yields a command. The two blank lines are silent, and the last four each
    // give one diagnostic.
    writeAll(fds[1], "{\"cmd\":\"pause\"}\r\n\n   \npause\n\"pause\"\n[\"pause\"]\n{\"cmd\":1}\n");
    // One command split across two writes arrives once the line feed does.
    writeAll(fds[1], "{\"cmd\":\"re");
    // Gives the reader time to take in the fragment, so the check below can show that it is held
    // back.
    std::this_thread::sleep_for(50ms);
    {
      std::lock_guard lock(received.mutex);
      EXPECT_EQ(received.commands, std::vector<std::string>{"pause"});
    }
    writeAll(fds[1], "sume\"}\n{\"cmd\":\"Stop\"}\n{\"cmd\":\"stop\"}");  // no final line feed
    // These are "pause", the joined "resume", and "Stop", which becomes unknown because names are
    // case-sensitive. The unterminated "stop" is still pending.
    ASSERT_TRUE(received.waitFor(3));
    ::close(fds[1]);
    // Closing the write end releases the unterminated "stop" as the fourth command, and the end of
    // input itself adds a fifth.
    ASSERT_TRUE(received.waitFor(5));
  }
  ::close(fds[0]);
  EXPECT_EQ(received.commands,
            (std::vector<std::string>{"pause", "resume", "unknown", "stop", "stop"}));
  for (const auto& name : received.threads) EXPECT_EQ(name, "stdin-reader");
  std::string diagnostics = err.finish();
  std::string expected;
  for (int i = 0; i < 4; ++i) expected += "[quillon-helper] ignoring unparseable stdin line\n";
  EXPECT_EQ(diagnostics, expected);
}

TEST(StdinReader, ALineLongerThanTheCapIsDiscardedAsItArrivesWithOneDiagnostic) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Received received;
  CapturedStderr err;
  {
    StdinReader reader(fds[0], received.handler());
    reader.start();
    // At the cap a line is still read; one byte more and it is not, however it arrives.
    std::string atCap = "{\"cmd\":\"pause\"}";
    // Padding with spaces reaches the exact length while leaving valid JSON, because trailing
    // blanks are trimmed.
    atCap.resize(StdinReader::kMaxLineBytes, ' ');
    writeAll(fds[1], atCap + "\n");
    std::string tooLong = "{\"cmd\":\"stop\"}";
    tooLong.resize(StdinReader::kMaxLineBytes + 1, ' ');
    writeAll(fds[1], tooLong.substr(0, 1000));
    // The line is already over the cap here and keeps growing, yet it must produce one diagnostic,
    // not one per chunk.
    writeAll(fds[1], tooLong.substr(1000) + std::string(200000, ' '));
    // The line feed ends the discarded line; "resume" then shows that reading recovers at the next
    // one.
    writeAll(fds[1], "  \n{\"cmd\":\"resume\"}\n");
    writeAll(fds[1], std::string(100000, 'x'));  // unfinished at the end of input: dropped too
    ::close(fds[1]);
    ASSERT_TRUE(received.waitFor(3));
  }
  ::close(fds[0]);
  // The "stop" comes from the end of input. Had the overlong line been obeyed, another would stand
  // before "resume".
  EXPECT_EQ(received.commands, (std::vector<std::string>{"pause", "resume", "stop"}));
  EXPECT_EQ(err.finish(),
            "[quillon-helper] ignoring stdin line longer than 64 KiB\n"
            "[quillon-helper] ignoring stdin line longer than 64 KiB\n");
}

// The write end is closed before the reader starts, so its first read already meets the end of
// input.
TEST(StdinReader, EmptyInputGivesOnlyStop) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  Received received;
  {
    StdinReader reader(fds[0], received.handler());
    reader.start();
    ASSERT_TRUE(received.waitFor(1));
  }
  ::close(fds[0]);
  EXPECT_EQ(received.commands, std::vector<std::string>{"stop"});
}

}  // namespace
}  // namespace qh
