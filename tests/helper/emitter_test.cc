#include "helper/emitter.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace qh {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A pipe whose read end is drained by a thread of its own into `text`.
class DrainedPipe {
 public:
  DrainedPipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~DrainedPipe() {
    closeWriteEnd();
    if (reader_.joinable()) reader_.join();
    ::close(read_);
  }
  int writeEnd() const { return write_; }
  int readEnd() const { return read_; }

  void startDraining() {
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(read_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // Closes the write end and returns everything written.
  std::string finish() {
    closeWriteEnd();
    if (reader_.joinable()) reader_.join();
    return text_;
  }
  void closeWriteEnd() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1, write_ = -1;
  std::thread reader_;
  std::string text_;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated last line: " << text.substr(start);
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(EmitterEncoding, IsCompactOrderedAndEscapesOnlyWhatJsonNeeds) {
  Json event;
  event["type"] = "result";
  event["outputPath"] = "/tmp/a b/c.wav";
  event["note"] = "say \"hi\"\\\n";
  event["level"] = -23.4;
  event["count"] = 3;
  event["ok"] = true;
  EXPECT_EQ(Emitter::encode(event),
            R"({"type":"result","outputPath":"/tmp/a b/c.wav","note":"say \"hi\"\\\n",)"
            R"("level":-23.4,"count":3,"ok":true})");
  // Text that is not UTF-8 (a Linux path may hold any bytes) keeps the event.
  EXPECT_EQ(Emitter::encode(Json{{"p", "a\xff"}}), "{\"p\":\"a\xEF\xBF\xBD\"}");
}

TEST(EmitterEncoding, RefusesNonFiniteNumbersAnywhere) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(Emitter::encode(Json{{"type", "levels"}, {"mic", nan}}));
  EXPECT_FALSE(Emitter::encode(Json{{"video", {{"sizes", {1.0, -inf}}}}}));
  EXPECT_TRUE(Emitter::encode(Json{{"mic", -120.0}}));
}

TEST(Emitter, DropsAnUnencodableEventAndWritesTheNext) {
  DrainedPipe pipe;
  pipe.startDraining();
  {
    Emitter emitter(pipe.writeEnd());
    emitter.emit(Json{{"type", "levels"}, {"mic", std::numeric_limits<double>::quiet_NaN()}});
    emitter.emit(Json{{"type", "state"}, {"state", "paused"}});
    emitter.flush();
  }
  EXPECT_EQ(pipe.finish(), "{\"type\":\"state\",\"state\":\"paused\"}\n");
}

TEST(Emitter, EncodedLinesKeepTheirPlaceAmongEvents) {
  DrainedPipe pipe;
  pipe.startDraining();
  {
    Emitter emitter(pipe.writeEnd());
    emitter.emit(Json{{"type", "state"}, {"state", "paused"}});
    emitter.emitEncoded(R"({"type":"calendar-events","events":[]})");
    emitter.emit(Json{{"type", "state"}, {"state", "recording"}});
    emitter.flush();
  }
  EXPECT_EQ(pipe.finish(),
            "{\"type\":\"state\",\"state\":\"paused\"}\n"
            "{\"type\":\"calendar-events\",\"events\":[]}\n"
            "{\"type\":\"state\",\"state\":\"recording\"}\n");
}

TEST(Emitter, TwoThreadsKeepTheirOwnOrderAndWholeLines) {
  constexpr int kPerThread = 10000;
  DrainedPipe pipe;
  pipe.startDraining();
  {
    Emitter emitter(pipe.writeEnd());
    auto producer = [&emitter](const char* name) {
      for (int i = 0; i < kPerThread; ++i) {
        // Not levels lines: a waiting one of those may give way to the next.
        emitter.emit(Json{
            {"type", "device-changed"}, {"thread", name}, {"i", i}, {"pad", std::string(40, 'x')}});
      }
    };
    std::thread a(producer, "a");
    std::thread b(producer, "b");
    a.join();
    b.join();
    emitter.flush();
  }
  auto lines = splitLines(pipe.finish());
  ASSERT_EQ(lines.size(), 2u * kPerThread);
  int next[2] = {0, 0};
  for (const auto& line : lines) {
    Json j = Json::parse(line);  // throws, failing the test, on a torn line
    int t = j["thread"] == "a" ? 0 : 1;
    ASSERT_EQ(j["i"].get<int>(), next[t]) << line;
    ++next[t];
  }
  EXPECT_EQ(next[0], kPerThread);
  EXPECT_EQ(next[1], kPerThread);
}

TEST(Emitter, ASlowReaderDelaysOnlyTheQueueAndFlushWaitsForIt) {
  DrainedPipe pipe;
  Emitter emitter(pipe.writeEnd());
  // Far more than a pipe holds, with nobody reading yet: emit must still return.
  const std::string pad(4096, 'p');
  constexpr int kEvents = 100;
  for (int i = 0; i < kEvents; ++i) emitter.emit(Json{{"i", i}, {"pad", pad}});
  auto flushed = std::async(std::launch::async, [&emitter] { emitter.flush(); });
  EXPECT_EQ(flushed.wait_for(200ms), std::future_status::timeout);
  pipe.startDraining();
  flushed.get();
  pipe.closeWriteEnd();
  auto lines = splitLines(pipe.finish());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kEvents));
  EXPECT_EQ(Json::parse(lines.back())["i"], kEvents - 1);
}

// A line goes out on the emitting thread only when nothing waits before it: one left waiting on
// a full pipe keeps its place ahead of the lines emitted once the reader made room.
TEST(Emitter, ALineWaitingOnAFullPipeStaysAheadOfLaterOnes) {
  DrainedPipe pipe;
  int flags = ::fcntl(pipe.writeEnd(), F_GETFL);
  ASSERT_EQ(::fcntl(pipe.writeEnd(), F_SETFL, flags | O_NONBLOCK), 0);
  std::string prefill;
  const std::string chunk(4096, 'f');
  while (::write(pipe.writeEnd(), chunk.data(), chunk.size()) > 0) prefill += chunk;
  ASSERT_EQ(::fcntl(pipe.writeEnd(), F_SETFL, flags), 0);
  {
    Emitter emitter(pipe.writeEnd());
    emitter.emit(Json{{"i", 0}});
    pipe.startDraining();
    constexpr int kLater = 200;
    for (int i = 1; i <= kLater; ++i) emitter.emit(Json{{"i", i}});
    emitter.flush();
    pipe.closeWriteEnd();
    const std::string text = pipe.finish();
    ASSERT_EQ(text.substr(0, prefill.size()), prefill);
    auto lines = splitLines(text.substr(prefill.size()));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLater + 1));
    for (int i = 0; i <= kLater; ++i) EXPECT_EQ(Json::parse(lines[i])["i"], i);
  }
}

// Makes the pipe's write end full, so that every later line waits; returns what it wrote.
std::string fillPipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  EXPECT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
  std::string written;
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) written += chunk;
  EXPECT_EQ(::fcntl(fd, F_SETFL, flags), 0);
  return written;
}

// Behind a reader that stopped, each run of level lines waits as its newest one only; every
// other line waits in full and in order.
TEST(Emitter, AStalledReaderKeepsEveryOtherLineAndOnlyTheNewestLevelsOfARun) {
  DrainedPipe pipe;
  const std::string prefill = fillPipe(pipe.writeEnd());
  Emitter emitter(pipe.writeEnd());
  constexpr int kStates = 50;
  for (int state = 0; state < kStates; ++state) {
    for (int level = 0; level < 100; ++level) {
      emitter.emit(Json{{"type", "levels"}, {"mic", -state - level / 1000.0}, {"system", -1.0}});
    }
    emitter.emit(Json{{"type", "state"}, {"state", state % 2 ? "recording" : "paused"}});
  }
  emitter.emit(Json{{"type", "levels"}, {"mic", -99.0}, {"system", -1.0}});
  pipe.startDraining();
  emitter.flush();
  pipe.closeWriteEnd();
  const std::string text = pipe.finish();
  ASSERT_EQ(text.substr(0, prefill.size()), prefill);
  auto lines = splitLines(text.substr(prefill.size()));
  // The first level line was written in part before the pipe filled, or waits whole; after it,
  // one (the newest) per run.
  ASSERT_GE(lines.size(), static_cast<size_t>(2 * kStates + 1));
  ASSERT_LE(lines.size(), static_cast<size_t>(2 * kStates + 2));
  int states = 0;
  for (size_t i = lines.size() - 2 * kStates - 1; i < lines.size(); ++i) {
    const auto line = Json::parse(lines[i]);
    if (line["type"] == "state") {
      EXPECT_EQ(line["state"], states % 2 ? "recording" : "paused") << i;
      ++states;
    } else {
      EXPECT_EQ(line["type"], "levels");
      EXPECT_DOUBLE_EQ(line["mic"].get<double>(), states == kStates ? -99.0 : -states - 0.099);
    }
  }
  EXPECT_EQ(states, kStates);
}

TEST(Emitter, WaitForRoomHoldsBackWhileTheReaderIsBehind) {
  DrainedPipe pipe;
  fillPipe(pipe.writeEnd());
  Emitter emitter(pipe.writeEnd());
  for (size_t i = 0; i < Emitter::kRoomLines + 1; ++i) emitter.emit(Json{{"i", i}});
  auto waited = std::async(std::launch::async, [&emitter] { emitter.waitForRoom(); });
  EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
  pipe.startDraining();
  waited.get();
  emitter.flush();
  // With nothing waiting it returns at once.
  emitter.waitForRoom();
}

std::atomic<int> gInterrupts{0};
void countInterrupt(int) { gInterrupts.fetch_add(1); }

// The kernel thread id of this process's thread named `name`, or -1.
pid_t threadNamed(const std::string& name) {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  pid_t found = -1;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    if (comm_name == name) found = std::atoi(entry->d_name);
  }
  ::closedir(dir);
  return found;
}

TEST(Emitter, CompletesALineWhoseWriteASignalInterrupted) {
  // No SA_RESTART: a blocked write returns EINTR (nothing written) or a short count.
  struct sigaction action {};
  action.sa_handler = countInterrupt;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  DrainedPipe pipe;
  // Fill the pipe first so that the emitter's write blocks before writing anything.
  int flags = ::fcntl(pipe.writeEnd(), F_GETFL);
  ASSERT_EQ(::fcntl(pipe.writeEnd(), F_SETFL, flags | O_NONBLOCK), 0);
  size_t prefill = 0;
  const std::string chunk(4096, 'f');
  while (::write(pipe.writeEnd(), chunk.data(), chunk.size()) > 0) prefill += chunk.size();
  ASSERT_EQ(::fcntl(pipe.writeEnd(), F_SETFL, flags), 0);

  {
    Emitter emitter(pipe.writeEnd());
    const std::string big(300000, 'b');
    emitter.emit(Json{{"big", big}});
    pid_t writer = threadNamed("capture.emitter");
    ASSERT_GT(writer, 0);
    gInterrupts = 0;
    for (int i = 0; i < 200 && gInterrupts < 5; ++i) {
      ::syscall(SYS_tgkill, ::getpid(), writer, SIGUSR1);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(gInterrupts.load(), 5);
    pipe.startDraining();
    // Keep interrupting while the line drains in pieces.
    for (int i = 0; i < 20; ++i) ::syscall(SYS_tgkill, ::getpid(), writer, SIGUSR1);
    emitter.flush();
    pipe.closeWriteEnd();
    std::string text = pipe.finish();
    ASSERT_EQ(text.size(), prefill + big.size() + 11);
    EXPECT_EQ(text.substr(prefill), "{\"big\":\"" + big + "\"}\n");
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(Emitter, AFailingStreamGivesUpLinesWithoutBlockingFlush) {
  // The emitter's descriptor first refers to a device that refuses every write, then to a
  // working pipe: the failed line is given up (never written later), flush does not wait on
  // it, and the next line is written whole.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full here";
  DrainedPipe pipe;
  pipe.startDraining();
  {
    Emitter emitter(fd);
    emitter.emit(Json{{"type", "lost"}});
    auto flushed = std::async(std::launch::async, [&] { emitter.flush(); });
    ASSERT_EQ(flushed.wait_for(5s), std::future_status::ready) << "flush waited on a failed line";
    ASSERT_EQ(::dup3(pipe.writeEnd(), fd, O_CLOEXEC), fd);
    emitter.emit(Json{{"type", "state"}, {"state", "recording"}});
    flushed = std::async(std::launch::async, [&] { emitter.flush(); });
    ASSERT_EQ(flushed.wait_for(5s), std::future_status::ready);
  }
  ::close(fd);
  EXPECT_EQ(pipe.finish(), "{\"type\":\"state\",\"state\":\"recording\"}\n");
}

}  // namespace
}  // namespace qh
