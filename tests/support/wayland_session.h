// A private, headless Wayland desktop for tests: its own session bus, PipeWire with
// WirePlumber, sway on the headless backend with the pixman renderer and XWayland, and the
// desktop portal (xdg-desktop-portal with the wlroots backend, without a chooser dialog).
// Everything runs under one temporary folder with its own runtime folder; nothing reaches the
// user's session. The processes are stopped by pid.
//
// The wlroots portal backend is the one the build makes from Debian's source package (target
// "xdpw"): the packaged one refuses compositors that cannot hand out DMA-BUF frames.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/sound_server.h"
#include "tests/support/subprocess.h"

namespace qh::test {

class WaylandSession {
 public:
  struct Options {
    int width = 1280;
    int height = 720;
    std::optional<int> maxFps;  // the portal's frame-rate cap
  };

  // The first program the session needs that is not installed (or not built), if any.
  static std::optional<std::string> missingProgram();
  // The built test client (qh_animated_client).
  static std::string animatedClient();

  // Starts every process and waits until the portal's ScreenCast interface answers. Throws
  // std::runtime_error with the reason (and where the logs are) when something does not come
  // up in time.
  static std::unique_ptr<WaylandSession> start(const Options& options);
  static std::unique_ptr<WaylandSession> start() { return start(Options{}); }
  ~WaylandSession();  // stop()
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  // What a client of this desktop needs: runtime folder, session bus, WAYLAND_DISPLAY,
  // DISPLAY (XWayland) and XDG_STATE_HOME (a folder of its own, where the helper keeps its
  // restore token).
  std::map<std::string, std::string> clientEnv() const;
  RunOptions clientOptions() const;
  const std::string& waylandDisplay() const { return waylandDisplay_; }
  const std::string& x11Display() const { return x11Display_; }
  const std::string& busAddress() const { return busAddress_; }
  std::string stateHome() const { return dir_.file("state"); }
  const std::string& dir() const { return dir_.path(); }
  int width() const { return options_.width; }
  int height() const { return options_.height; }

  // The animated test client on this desktop ("wayland" or "x11"), waiting until it reports
  // that its first picture went out. Throws when it does not within a few seconds.
  std::unique_ptr<Child> startClient(const std::string& kind, const std::vector<std::string>& args);

  // Ends every screen cast from the desktop's side, as the user does from the desktop's sharing
  // indicator: the backend closes its sessions and their PipeWire streams go away. Returns how
  // many sessions it closed.
  int closeScreenCasts();
  // Screen-cast sessions the portal backend holds now.
  std::vector<std::string> screenCastSessions();
  // Stops the portal frontend: the ScreenCast interface is gone from the bus.
  void stopPortal();

  // Stops everything, newest first, and removes the runtime folder. Safe to call twice.
  void stop();

 private:
  explicit WaylandSession(const Options& options) : options_(options) {}
  void launch();
  void waitForName(const std::string& name, std::chrono::milliseconds timeout);
  std::vector<pid_t> swayChildren();
  std::map<std::string, std::string> daemonEnv() const;
  [[noreturn]] void fail(const std::string& why);

  Options options_;
  TempDir dir_;
  std::string runtimeDir_, busAddress_, waylandDisplay_, x11Display_;
  std::string swayUserNamespace_;
  std::unique_ptr<ServerProcess> bus_, pipewire_, wireplumber_, sway_, xdpw_, permissionStore_,
      portal_;
  bool stopped_ = false;
};

// A test suite on one Wayland session shared by its tests:
//   class MyTest : public WaylandSessionTest {};
//   TEST_F(MyTest, Works) { session().clientEnv(); ... }
// SetUp skips when a program is missing; a session that fails to start fails the test.
class WaylandSessionTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite();
  void SetUp() override;
  WaylandSession& session() { return *session_; }
  // Sets the session's client environment in this process (for in-process platform code) and
  // puts back the previous values at the end of the test.
  void useSessionEnvironment();
  void TearDown() override;

 private:
  static WaylandSession* session_;
  std::map<std::string, std::optional<std::string>> savedEnv_;
};

}  // namespace qh::test
