#include "tests/support/protocol_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "tests/support/subprocess.h"

namespace qh::test {

namespace {

using namespace std::chrono_literals;

// Debian's interpreter: python3-jsonschema is installed for it, whatever else is on PATH.
constexpr const char* kPython = "/usr/bin/python3";

class Checker {
 public:
  std::optional<std::string> check(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!child_) {
      child_ = std::make_unique<Child>(
          std::vector<std::string>{kPython, sourceDir() + "/schema/check_lines.py", "--serve"});
    }
    // A line feed inside the text would be two answers for one question.
    if (line.find('\n') != std::string::npos) {
      return "a line feed inside the line";
    }
    child_->write(line + "\n");
    // The first answer waits for the interpreter and the schema to load.
    auto answer = child_->readLine(30s);
    if (!answer) {
      auto ended = child_->wait(1s);
      child_.reset();
      return "the schema checker did not answer (" + ended.err + ")";
    }
    if (*answer == "ok") {
      return std::nullopt;
    }
    return *answer;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Child> child_;
};

Checker& checker() {
  // Left to the end of the program: the Child's destructor stops the checker then.
  static Checker instance;
  return instance;
}

}  // namespace

std::optional<std::string> protocolLineError(const std::string& line) {
  return checker().check(line);
}

bool writesProtocol(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0] != helperBinary()) {
    return false;
  }
  if (argv.size() < 2) {
    return true;
  }
  return argv[1] != "help" && argv[1] != "-h" && argv[1] != "--help";
}

void expectProtocolLine(const std::string& line, bool terminated) {
  EXPECT_TRUE(terminated) << "the helper ended its output without a line feed:\n  " << line;
  auto error = protocolLineError(line);
  EXPECT_FALSE(error) << "the helper wrote a line outside its protocol:\n  " << line << "\n  "
                      << error.value_or("");
}

}  // namespace qh::test
