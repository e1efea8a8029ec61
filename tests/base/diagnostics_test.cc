#include "base/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace qh {
namespace {

using namespace std::chrono_literals;

// A pipe standing in for standard error, filled to the brim by a writer of its own, so that
// the diagnostics see a reader that has stopped reading.
class FullPipe {
 public:
  FullPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    write_ = fds[1];
    (void)::fcntl(write_, F_SETPIPE_SZ, 4096);
    // Another open of the same pipe, not waiting, so the diagnostics' own stays blocking.
    const int filler =
        ::open(("/proc/self/fd/" + std::to_string(write_)).c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_GE(filler, 0);
    const std::string block(512, '#');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, EAGAIN);
    ::close(filler);
    (void)::fcntl(read_, F_SETFL, O_NONBLOCK);
  }
  ~FullPipe() {
    ::close(read_);
    ::close(write_);
  }
  int writeEnd() const { return write_; }
  // Reads what is there now.
  std::string drain() {
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(read_, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    return text;
  }

 private:
  int read_ = -1, write_ = -1;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

TEST(Diagnostics, AFullStandardErrorDropsAndCountsLinesInsteadOfBlocking) {
  FullPipe pipe;
  const std::string line = "ignoring unparseable stdin line";
  const size_t lineBytes = std::string("[quillon-helper] ").size() + line.size() + 1;
  redirectDiagnosticsForTesting(pipe.writeEnd(), 10 * lineBytes);

  // Nobody reads: none of the calls waits for the reader.
  auto written = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) diagnostic(line);
  });
  ASSERT_EQ(written.wait_for(5s), std::future_status::ready) << "a diagnostic waited for stderr";
  EXPECT_FALSE(flushDiagnostics(100ms));

  // Once the reader reads again, the backlog comes out, then the count of the rest, then new
  // lines as they come.
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!flushDiagnostics(10ms) && std::chrono::steady_clock::now() < deadline)
    text += pipe.drain();
  text += pipe.drain();
  diagnostic("after");
  text += pipe.drain();
  const std::string filler(4096, '#');
  ASSERT_EQ(text.compare(0, filler.size(), filler), 0);
  auto lines = linesOf(text.substr(filler.size()));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[quillon-helper] after");
  lines.pop_back();
  // What the backlog held (ten lines, and the one being written when it filled), then the
  // count of what did not fit; every line is accounted for.
  size_t kept = 0, dropped = 0, counts = 0;
  const std::string countPrefix = "[quillon-helper] ";
  const std::string countSuffix = " diagnostic line(s) dropped while standard error was full";
  for (const auto& l : lines) {
    if (l == "[quillon-helper] " + line) {
      ++kept;
    } else {
      ASSERT_GT(l.size(), countPrefix.size() + countSuffix.size()) << l;
      ASSERT_EQ(l.substr(l.size() - countSuffix.size()), countSuffix) << l;
      dropped += std::stoul(l.substr(countPrefix.size()));
      ++counts;
    }
  }
  EXPECT_GE(kept, 10u);
  EXPECT_LE(kept, 12u);
  EXPECT_GE(counts, 1u);
  EXPECT_EQ(kept + dropped, 1000u);
  EXPECT_NE(lines.back(), "[quillon-helper] " + line) << "the count comes after the backlog";

  redirectDiagnosticsForTesting(STDERR_FILENO, 256 * 1024);
}

TEST(Diagnostics, LinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  redirectDiagnosticsForTesting(fds[1], 256 * 1024);
  std::string text;
  auto reader = std::async(std::launch::async, [&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  });
  const std::string longMessage(6000, 'x');  // longer than a pipe takes in one piece
  std::vector<std::future<void>> writers;
  for (int t = 0; t < 4; ++t) {
    writers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 200; ++i)
        diagnostic(i % 50 ? "thread " + std::to_string(t) : longMessage);
    }));
  }
  for (auto& w : writers) w.get();
  ASSERT_TRUE(flushDiagnostics(5s));
  redirectDiagnosticsForTesting(STDERR_FILENO, 256 * 1024);
  ::close(fds[1]);
  reader.get();
  ::close(fds[0]);
  auto lines = linesOf(text);
  EXPECT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    const bool ok = l == "[quillon-helper] " + longMessage ||
                    (l.rfind("[quillon-helper] thread ", 0) == 0 && l.size() == 25);
    EXPECT_TRUE(ok) << l.substr(0, 80);
  }
}

}  // namespace
}  // namespace qh
