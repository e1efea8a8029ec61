/*
 * Runs a private Xvfb as a child process and shares it among a suite's tests. start() forks, reads
 * the display number from a pipe and hands the pid to an Xvfb object, whose stop() signals and
 * reaps it. The fixture holds that object in a static pointer, and a null pointer there makes the
 * tests skip.
 */
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/subprocess.h"

namespace qh::test {
namespace {

// Polls every 10 ms because waitpid has no timeout of its own. ECHILD counts as success: there is
// no such child left to wait for.
bool reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::unique_ptr<Xvfb> Xvfb::start(const std::string& screen) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The write end must survive exec: it is where Xvfb writes its display number.
    int writeFd = dup(fds[1]);
    int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, 0);
    dup2(devNull, 1);
    dup2(devNull, 2);
    // A blocked-signal mask survives exec; an inherited block on SIGTERM would keep stop() from
    // ending the server gently.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::string fdText = std::to_string(writeFd);
    // -noreset: properties a test puts on the root window stay when its last client leaves.
    execlp("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-nolisten", "tcp", "-noreset", "-screen",
           "0", screen.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. The exit closes the child's pipe ends, so the parent sees end
    // of file at once instead of waiting 20 s.
    _exit(127);
  }
  // While the parent held this end open, read could never report end of file.
  close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
    // The number may arrive in pieces, and only the newline proves it complete: "1" could be the
    // start of "12".
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  if (number.empty() || number.find('\n') == std::string::npos) {
    kill(pid, SIGKILL);
    reap(pid, std::chrono::seconds(5));
    throw std::runtime_error("Xvfb did not report a display number");
  }
  number.resize(number.find('\n'));
  return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number));
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
  // The guard matters beyond repeated calls: kill with pid -1 would signal every process this user
  // may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!reap(pid_, std::chrono::seconds(5))) {
    kill(pid_, SIGKILL);
    reap(pid_, std::chrono::seconds(5));
  }
  pid_ = -1;
}

void XvfbTest::SetUpTestSuite() {
  if (haveProgram("Xvfb")) xvfb_ = Xvfb::start();
}

void XvfbTest::TearDownTestSuite() { xvfb_.reset(); }

void XvfbTest::SetUp() {
  if (!xvfb_) GTEST_SKIP() << "Xvfb is not installed";
}

}  // namespace qh::test
