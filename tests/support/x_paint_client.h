// Drives qh_x_paint, a separate X client process with windows of known colours (see
// tests/support/x_paint/x_paint.cc for its commands).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/subprocess.h"

namespace qh::test {

class PaintClient {
 public:
  // Starts the client on `display` and waits until it is connected. Throws std::runtime_error.
  explicit PaintClient(const std::string& display);
  ~PaintClient();  // quits, then kills what is left

  pid_t pid() const { return child_->pid(); }

  // Each call returns once the client answered, that is once the server processed it; a
  // refused command or a client that does not answer within 10 s throws std::runtime_error.
  uint32_t window(const std::string& name, int x, int y, int width, int height, uint32_t rgb);
  void color(const std::string& name, uint32_t rgb);
  void animate(const std::string& name, bool on);
  void map(const std::string& name);
  void unmap(const std::string& name);
  void raise(const std::string& name);
  void move(const std::string& name, int x, int y);
  void destroy(const std::string& name);

 private:
  std::string send(const std::string& line);
  std::unique_ptr<Child> child_;
};

}  // namespace qh::test
