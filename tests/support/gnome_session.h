// A private, headless GNOME desktop for tests: mutter with one virtual monitor (Wayland only),
// PipeWire with WirePlumber, the accessibility bus, and the desktop portal with GNOME's backend,
// whose "Screen Share" dialog a test answers with pointer clicks as a person would
// (tests/support/gnome/click.py). Everything runs under one temporary folder with its own
// session bus and runtime folder; tests/support/gnome/stop-gnome-session.sh ends it by pid.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/subprocess.h"

namespace qh::test {

class GnomeSession {
 public:
  // The first program the session needs that is not installed, if any.
  static std::optional<std::string> missingProgram();
  // The same for gnome-shell and the GTK 4 window of startWindow().
  static std::optional<std::string> missingShellProgram();

  // The desktop's compositor: mutter alone, or gnome-shell, whose window list fills the
  // portal's window chooser.
  enum class Compositor { mutter, shell };

  // Starts everything and waits until the portal's ScreenCast interface answers. Throws
  // std::runtime_error with the script's words when it does not come up. gnome-shell starts
  // in its overview; it is left at once, as a person would, so that windows show as they are.
  static std::unique_ptr<GnomeSession> start(Compositor compositor = Compositor::mutter);
  ~GnomeSession();  // stop()
  GnomeSession(const GnomeSession&) = delete;
  GnomeSession& operator=(const GnomeSession&) = delete;

  // What a client of this desktop needs: runtime folder, session bus, WAYLAND_DISPLAY; no
  // DISPLAY (there is no XWayland).
  RunOptions clientOptions() const;

  // A GTK 4 window titled `title` (640x480, colour #3070c0), once it is presented; `animate`:
  // redrawn all the time (tests/support/gnome/window.py).
  std::unique_ptr<Child> startWindow(const std::string& title, bool animate = false);

  // Answers the portal's dialog once it shows (within `timeout`): "share" picks the first
  // monitor (or the row `row`: a window's title) and presses Share, "cancel" presses Cancel.
  // The script's output when it failed.
  std::optional<std::string> answerDialog(const std::string& answer, const std::string& row = "",
                                          int timeoutSeconds = 20);
  // The portal dialogs on screen now.
  int dialogsOnScreen();
  // Ends every screen cast from the desktop's side, as GNOME's "Stop sharing" does. The
  // script's output when it failed.
  std::optional<std::string> stopSharing();

  void stop();

 private:
  GnomeSession() = default;
  RunResult tool(const std::vector<std::string>& args, std::chrono::milliseconds timeout);

  TempDir dir_;
  std::map<std::string, std::string> env_;
  bool stopped_ = false;
};

}  // namespace qh::test
