// Running programs from tests: the built helper, sound-server tools, servers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qh::test {

// Path of the built quillon-helper (from QH_BINARY, set by CTest).
std::string helperBinary();
// The source tree's top folder (from QH_SOURCE_DIR).
std::string sourceDir();

struct RunResult {
  std::string out;
  std::string err;
  int exitCode = -1;   // -1 when killed by a signal
  int termSignal = 0;  // the signal that ended it, if any
};

struct RunOptions {
  std::string stdinText;                   // written, then stdin is closed
  std::map<std::string, std::string> env;  // added to (and overriding) the environment
  std::vector<std::string> unsetEnv;       // removed from the environment
  std::optional<std::string> workingDir;
  std::chrono::milliseconds timeout{30000};  // killed with SIGKILL after this
  // Standard error is read only once the child has ended: a host that never reads it.
  bool stderrUnreadUntilExit = false;
};

// Runs argv[0] (searched on PATH) to completion and collects both streams.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The first lines of a sanitizer's report (AddressSanitizer, LeakSanitizer,
// UndefinedBehaviorSanitizer, ThreadSanitizer) in a program's standard error, if there is one.
std::optional<std::string> sanitizerReport(const std::string& err);

// A running child with pipes on all three streams, for interactive tests. A sanitizer's report
// on its standard error fails the running test, whether it is seen by wait() or at destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Child();  // kills (SIGKILL) and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Writes to the child's standard input.
  void write(const std::string& text);
  void closeStdin();
  void signal(int signo);

  // Waits for the next complete stdout line (without the line feed); nullopt on EOF or timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Waits for a stdout line containing `needle`; earlier lines are kept in lines().
  std::optional<std::string> waitForLine(const std::string& needle,
                                         std::chrono::milliseconds timeout);

  // Standard error is read from now on (after RunOptions::stderrUnreadUntilExit).
  void startReadingStderr() { stderrUnreadUntilExit_ = false; }
  // Waits until standard error holds `needle`; stdout lines that arrive meanwhile are kept.
  bool waitForStderr(const std::string& needle, std::chrono::milliseconds timeout);

  // Waits for the exit (reading the rest of both streams); kills with SIGKILL after the timeout.
  RunResult wait(std::chrono::milliseconds timeout);

  const std::vector<std::string>& lines() const { return lines_; }
  const std::string& err() const { return err_; }

 private:
  void pump(std::chrono::milliseconds timeout);
  void checkSanitizerReport();
  std::string program_;
  bool stderrUnreadUntilExit_ = false;
  bool sanitizerChecked_ = false;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, errFd_ = -1;
  std::string outBuf_;
  std::string err_;
  std::vector<std::string> lines_;
  size_t consumed_ = 0;
  bool outEof_ = false;
  bool reaped_ = false;
  RunResult result_;
  bool checkProtocol_ = false;  // the helper's output lines are checked against the schema
};

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// This process's environment as "NAME=value" texts, less `unset`, with `set` added or replacing.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& set,
                                         const std::vector<std::string>& unset = {});

// Texts kept alive for execve: pointers into `texts`, with the closing null.
std::vector<char*> execPointers(std::vector<std::string>& texts);

// True when `program` is found on PATH.
bool haveProgram(const std::string& program);

}  // namespace qh::test
