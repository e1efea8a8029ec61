/*
 * Starts a program with pipes on its three standard streams and gathers what it writes, for
 * one-shot runs and for interactive tests. Child's constructor goes through spawn(), which forks
 * and hands back the parent's pipe ends. Reading happens in pump(), which fills err_ and cuts
 * standard output into lines_; readLine(), waitForLine(), waitForStderr() and wait() are loops
 * around it with a deadline. reaped_ records that the process has been collected, after which its
 * pid must not be used again, and wait() and the destructor both respect it. run() strings these
 * steps together: write, close standard input, wait.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tests/support/protocol_check.h"

extern char** environ;

namespace qh::test {

namespace {

using Clock = std::chrono::steady_clock;

// Returns the child's pid and sets the three references to the parent's pipe ends. A program that
// cannot be executed raises no exception here: the child ends with 127, so the caller sees an exit
// code.
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& options, int& in, int& out,
            int& err) {
  int pin[2], pout[2], perr[2];
  // Close-on-exec keeps these ends out of other children. If one of them inherited the write end
  // of a standard input pipe, closing it here would not give the reader its end of file. dup2
  // clears the flag on the copies at 0, 1 and 2.
  if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  // The strings and pointer arrays are built before the fork, because another thread may hold the
  // heap's lock at that moment and the child could then hang on an allocation. The pointers refer
  // to envStrings and argCopy, which must live until the exec.
  auto envStrings = environmentWith(options.env, options.unsetEnv);
  std::vector<char*> envp = execPointers(envStrings);
  std::vector<std::string> argCopy = argv;
  std::vector<char*> args = execPointers(argCopy);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pin[0], 0);
    dup2(pout[1], 1);
    dup2(perr[1], 2);
    // Tests may block signals in their own threads; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across exec, and Child's constructor ignores SIGPIPE in this
    // process, so the default has to be restored.
    signal(SIGPIPE, SIG_DFL);
    // _exit ends the child without running the test process's exit handlers or flushing its copied
    // stdio buffers. 126 marks a folder that could not be entered, 127 a failed exec.
    if (options.workingDir && chdir(options.workingDir->c_str()) != 0) _exit(126);
    // The lookup uses the PATH of this process, not one passed in options.env.
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent gives up the child's ends. While it held a write end of standard output or error,
  // reading would never reach end of file.
  close(pin[0]);
  close(pout[1]);
  close(perr[1]);
  in = pin[1];
  out = pout[0];
  err = perr[0];
  // pump() reads until nothing is left, which needs a read that returns instead of blocking.
  // Standard input stays blocking, so write() waits for a slow reader.
  fcntl(out, F_SETFL, O_NONBLOCK);
  fcntl(err, F_SETFL, O_NONBLOCK);
  return pid;
}

// Exit code 3 gives exitCode 3 and termSignal 0; death by SIGKILL gives -1 and 9.
void fillResult(int status, RunResult& r) {
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.exitCode = -1;
    r.termSignal = WTERMSIG(status);
  }
}

}  // namespace

std::optional<std::string> sanitizerReport(const std::string& err) {
  static const char* const kMarkers[] = {
      "ERROR: AddressSanitizer",  "ERROR: LeakSanitizer",   "runtime error:",
      "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer", "UndefinedBehaviorSanitizer",
  };
  size_t first = std::string::npos;
  // npos is the largest size_t, so the minimum is the earliest marker found, or npos when none is
  // there.
  for (const char* marker : kMarkers) first = std::min(first, err.find(marker));
  if (first == std::string::npos) return std::nullopt;
  // Backs up to the start of the marker's line to keep its prefix. In "a\n==7==ERROR:
  // AddressSanitizer" the marker is at 7 and the line feed at 1, so the report begins at 2.
  size_t begin = err.rfind('\n', first);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return err.substr(begin, 16000);
}

std::string helperBinary() {
  const char* p = std::getenv("QH_BINARY");
  return p ? p : "quillon-helper";
}

std::string sourceDir() {
  const char* p = std::getenv("QH_SOURCE_DIR");
  return p ? p : QH_SOURCE_DIR_DEFAULT;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  Child child(argv, options);
  if (!options.stdinText.empty()) child.write(options.stdinText);
  // A program that reads to end of file would otherwise run until the timeout.
  child.closeStdin();
  RunResult r = child.wait(options.timeout);
  r.out.clear();
  for (const auto& line : child.lines()) r.out += line + "\n";
  return r;
}

// SIGPIPE is ignored for the whole test process, so writing to a child that has closed its input
// fails with EPIPE instead of killing the tests.
Child::Child(const std::vector<std::string>& argv, const RunOptions& options)
    : program_(argv.empty() ? std::string() : argv[0]),
      stderrUnreadUntilExit_(options.stderrUnreadUntilExit) {
  ::signal(SIGPIPE, SIG_IGN);
  checkProtocol_ = writesProtocol(argv);
  pid_ = spawn(argv, options, in_, out_, errFd_);
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Besides guarding the pid, this lets pump() read a standard error that was to stay unread
    // until the exit.
    reaped_ = true;
    // What it wrote before it was killed may hold a sanitizer's report, and its whole output
    // lines are checked against the protocol (bounded: a grandchild may still hold the pipes).
    auto deadline = Clock::now() + std::chrono::milliseconds(500);
    while ((errFd_ >= 0 || (checkProtocol_ && out_ >= 0)) && Clock::now() < deadline) {
      pump(std::chrono::milliseconds(50));
    }
    checkSanitizerReport();
  }
  for (int fd : {in_, out_, errFd_})
    if (fd >= 0) close(fd);
}

void Child::checkSanitizerReport() {
  if (sanitizerChecked_) return;
  // Set before looking, so wait() followed by the destructor reports a finding once.
  sanitizerChecked_ = true;
  if (auto report = sanitizerReport(err_))
    ADD_FAILURE() << program_ << " (pid " << pid_ << ") reported:\n" << *report;
}

// Continues after partial writes and interruptions. Other errors, such as EPIPE from a child that
// has gone, drop the rest silently.
void Child::write(const std::string& text) {
  size_t off = 0;
  while (in_ >= 0 && off < text.size()) {
    ssize_t n = ::write(in_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void Child::closeStdin() {
  if (in_ >= 0) close(in_);
  // With -1 a second close does nothing and write() becomes a no-op.
  in_ = -1;
}

void Child::signal(int signo) {
  // Once reaped, the pid may belong to another process.
  if (!reaped_) ::kill(pid_, signo);
}

// Reads whatever is available on stdout and stderr, waiting at most `timeout` for something.
void Child::pump(std::chrono::milliseconds timeout) {
  // A host that never reads standard error is played by leaving it alone until the exit.
  const int errFd = stderrUnreadUntilExit_ && !reaped_ ? -1 : errFd_;
  // poll skips negative descriptors. With both streams closed or left alone it simply sleeps for
  // the timeout, which still paces the loops in wait().
  pollfd fds[2] = {{out_, POLLIN, 0}, {errFd, POLLIN, 0}};
  int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (n <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    // Empties the pipe before going on. A read that fails, normally because nothing is left for
    // now, ends the loop and leaves the descriptor open for the next call.
    for (;;) {
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? outBuf_ : err_).append(buf, static_cast<size_t>(got));
        continue;
      }
      if (got == 0) {
        if (i == 0) {
          outEof_ = true;
          close(out_);
          out_ = -1;
        } else {
          close(errFd_);
          errFd_ = -1;
        }
      }
      break;
    }
  }
  size_t pos;
  // Whole lines move to lines_ and the remainder waits for more: "ab\ncd" yields the line "ab" and
  // leaves "cd" in outBuf_.
  while ((pos = outBuf_.find('\n')) != std::string::npos) {
    lines_.push_back(outBuf_.substr(0, pos));
    outBuf_.erase(0, pos + 1);
    if (checkProtocol_) expectProtocolLine(lines_.back());
  }
}

// consumed_ is the reading position in lines_, so lines gathered by other calls are returned
// first, even with a timeout of zero. At end of file, text without a line feed stays in outBuf_
// and is not returned.
std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (consumed_ >= lines_.size()) {
    if (outEof_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pump(std::min(left, std::chrono::milliseconds(50)));
  }
  return lines_[consumed_++];
}

std::optional<std::string> Child::waitForLine(const std::string& needle,
                                              std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The remaining time is worked out anew for each line, so a chatty child cannot stretch the
    // timeout. Lines passed over are consumed for readLine() too.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = readLine(left);
    if (!line) return std::nullopt;
    if (line->find(needle) != std::string::npos) return line;
  }
}

// Searches everything received so far, so a text that arrived before the call counts. A closed
// standard error ends the wait early.
bool Child::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (err_.find(needle) == std::string::npos) {
    if (Clock::now() >= deadline || errFd_ < 0) return false;
    pump(std::chrono::milliseconds(50));
  }
  return true;
}

// Alternates between asking for the exit and reading, since a child blocked on a full pipe would
// never exit. A second call skips the loop and returns the same result.
RunResult Child::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  int status = 0;
  while (!reaped_) {
    pid_t w = waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      reaped_ = true;
      fillResult(status, result_);
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      // The status still tells which came first: a child that exited just before the kill keeps
      // its own exit code.
      waitpid(pid_, &status, 0);
      reaped_ = true;
      fillResult(status, result_);
      break;
    }
    pump(std::chrono::milliseconds(20));
  }
  // Drain what is left in the pipes (a grandchild may still hold them: bounded wait).
  auto drainDeadline = Clock::now() + std::chrono::milliseconds(2000);
  while ((out_ >= 0 || errFd_ >= 0) && Clock::now() < drainDeadline)
    pump(std::chrono::milliseconds(50));
  if (!outBuf_.empty()) {
    // Killed mid-line, the rest was never written; an exit leaves whole lines only.
    if (checkProtocol_ && result_.termSignal == 0) expectProtocolLine(outBuf_, false);
    lines_.push_back(outBuf_);
    outBuf_.clear();
  }
  checkSanitizerReport();
  result_.err = err_;
  result_.out.clear();
  // Each line gets a line feed, including a last one written without it: "abc" becomes "abc\n".
  for (const auto& line : lines_) result_.out += line + "\n";
  return result_;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qh-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& set,
                                         const std::vector<std::string>& unset) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first equals sign, so "A=b=c" is the name A with the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before setting, so a name in both lists ends up set.
  for (const auto& name : unset) env.erase(name);
  for (const auto& [k, v] : set) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers hold until `texts` or one of its strings is changed or destroyed.
std::vector<char*> execPointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool haveProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  size_t start = 0;
  // With "/bin:/usr/bin", 13 characters long, start goes 0, 5, 14 and the loop ends. Empty entries
  // are passed over instead of meaning the current folder.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace qh::test
