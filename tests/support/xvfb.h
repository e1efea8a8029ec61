// A private X server (Xvfb) for tests, on a display number it picks itself, stopped by pid.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace qh::test {

class Xvfb {
 public:
  // Starts Xvfb and waits until it accepts connections. Throws std::runtime_error with the
  // reason when it cannot. `screen` is Xvfb's WIDTHxHEIGHTxDEPTH.
  static std::unique_ptr<Xvfb> start(const std::string& screen = "1280x800x24");
  ~Xvfb();  // stop()
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // SIGTERM, then SIGKILL after a grace period; reaps. Safe to call twice.
  void stop();

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

// A fixture whose suite shares one private Xvfb, started before its first test and stopped
// after its last; its tests skip when Xvfb is not installed. A subclass's SetUp calls this
// one's first and returns when IsSkipped().
class XvfbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static const Xvfb& xvfb() { return *xvfb_; }

 private:
  static inline std::unique_ptr<Xvfb> xvfb_;
};

}  // namespace qh::test
