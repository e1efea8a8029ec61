// examples/host.py driven as a user would: on a terminal (a pseudo-terminal here), against a
// private sound server, with a pause and a resume on keys and a stop on Enter.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/support/protocol_check.h"
#include "tests/support/sound_server.h"
#include "tests/support/subprocess.h"

namespace qh::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A program on the slave side of a pseudo-terminal; the test types and reads the screen.
class Terminal {
 public:
  Terminal(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    auto envStrings = environmentWith(env);
    std::vector<char*> envp = execPointers(envStrings);
    std::vector<char*> args = execPointers(argv);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) {
      throw std::runtime_error("forkpty failed");
    }
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) {
      close(master_);
    }
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }

  // Reads the screen until `text` appears after what earlier waits found; false on timeout or
  // when the program closed the terminal.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto at = screen_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      if (closed_ || Clock::now() >= deadline) {
        return false;
      }
      read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
  }

  // Waits for the program's exit, reading the rest of the screen; -1 when it had to be killed.
  int wait(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!closed_ && Clock::now() < deadline) {
      read(50ms);
    }
    int status = 0;
    for (;;) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        break;
      }
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& screen() const { return screen_; }

 private:
  void read(std::chrono::milliseconds timeout) {
    pollfd fd = {master_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(std::min(timeout, 100ms).count())) <= 0) {
      return;
    }
    char buf[4096];
    ssize_t got = ::read(master_, buf, sizeof buf);
    if (got > 0) {
      screen_.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      closed_ = true;  // EIO: every slave descriptor is closed, the program has ended
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  bool closed_ = false;
  std::string screen_;
  size_t seen_ = 0;
};

uint32_t dataChunkBytes(const std::string& path, uint64_t* fileBytes) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  *fileBytes = bytes.size();
  uint32_t size = 0;
  if (bytes.size() >= 44) {
    std::memcpy(&size, &bytes[40], 4);
  }
  return size;
}

class ExampleHost : public SoundServerTest {};

TEST_P(ExampleHost, RecordsPausesAndPrintsAResultThatMatchesTheWav) {
  if (!haveProgram("python3")) {
    GTEST_SKIP() << "python3 is not installed";
  }
  TempDir dir;
  const std::string wav = dir.file("call.wav");
  writeToneWav(dir.file("tone.wav"), 440, 30);
  auto player = server().play(dir.file("tone.wav"));
  Terminal host({"/usr/bin/python3", sourceDir() + "/examples/host.py", "--helper", helperBinary(),
                 "--out", wav},
                server().clientEnv());

  ASSERT_TRUE(host.waitFor("state: recording", 20s)) << host.screen();
  ASSERT_TRUE(host.waitFor("dBFS", 5s)) << host.screen();  // the meter moves
  const auto started = Clock::now();
  std::this_thread::sleep_for(1s);
  host.type("p");
  ASSERT_TRUE(host.waitFor("state: paused", 5s)) << host.screen();
  host.type("r");
  ASSERT_TRUE(host.waitFor("state: recording", 5s)) << host.screen();
  std::this_thread::sleep_until(started + 3s);
  host.type("\r");
  EXPECT_EQ(host.wait(20s), 0) << host.screen();

  // The host prints the helper's result line as it came.
  const std::string& screen = host.screen();
  auto at = screen.find("result: ");
  ASSERT_NE(at, std::string::npos) << screen;
  std::string line = screen.substr(at + 8, screen.find_first_of("\r\n", at) - at - 8);
  expectProtocolLine(line);
  auto result = nlohmann::json::parse(line);
  uint64_t fileBytes = 0;
  uint32_t dataBytes = dataChunkBytes(wav, &fileBytes);
  EXPECT_EQ(result["outputPath"], wav);
  EXPECT_EQ(result["frames"].get<uint64_t>(), dataBytes / 4);
  EXPECT_EQ(fileBytes, 44u + dataBytes);
  EXPECT_GT(result["pausedMs"].get<int64_t>(), 0);
  // About three seconds less the pause, at 16 kHz.
  EXPECT_GT(result["frames"].get<uint64_t>(), 16000u);
  EXPECT_LT(result["frames"].get<uint64_t>(), 4u * 16000u);
}

// Keys while the helper starts: a pause has nothing to pause yet and is ignored with a word on
// screen, never sent ahead of the recording.
TEST_P(ExampleHost, APauseBeforeTheRecordingStartedIsIgnoredWithAWord) {
  if (!haveProgram("python3")) {
    GTEST_SKIP() << "python3 is not installed";
  }
  TempDir dir;
  // A helper that takes a second to start.
  const std::string slow = dir.file("slow-helper");
  std::ofstream(slow) << "#!/bin/sh\nsleep 1\nexec '" << helperBinary() << "' \"$@\"\n";
  ASSERT_EQ(::chmod(slow.c_str(), 0755), 0);
  const std::string wav = dir.file("call.wav");
  Terminal host(
      {"/usr/bin/python3", sourceDir() + "/examples/host.py", "--helper", slow, "--out", wav},
      server().clientEnv());
  ASSERT_TRUE(host.waitFor("recording to ", 20s)) << host.screen();
  host.type("p");
  ASSERT_TRUE(host.waitFor("not recording yet: 'p' ignored", 5s)) << host.screen();
  ASSERT_TRUE(host.waitFor("state: recording", 20s)) << host.screen();
  host.type("\r");
  EXPECT_EQ(host.wait(20s), 0) << host.screen();
  EXPECT_EQ(host.screen().find("state: paused"), std::string::npos) << host.screen();
  EXPECT_NE(host.screen().find("paused 0 ms"), std::string::npos) << host.screen();
}

// A recording that cannot start: the host shows the error and ends, with no result.
TEST_P(ExampleHost, ShowsAFatalErrorAndEnds) {
  if (!haveProgram("python3")) {
    GTEST_SKIP() << "python3 is not installed";
  }
  Terminal host({"/usr/bin/python3", sourceDir() + "/examples/host.py", "--helper", helperBinary(),
                 "--out", "/proc/no-such-folder/call.wav"},
                server().clientEnv());
  EXPECT_EQ(host.wait(20s), 1) << host.screen();
  EXPECT_NE(host.screen().find("io-error: cannot create output file"), std::string::npos)
      << host.screen();
  EXPECT_NE(host.screen().find("the helper ended with exit code 1 and no result"),
            std::string::npos)
      << host.screen();
}

QH_SOUND_SERVER_TESTS(ExampleHost);

}  // namespace
}  // namespace qh::test
