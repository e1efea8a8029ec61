/*
 * Brings up a headless desktop with a shell script and then drives it through small Python
 * programs. start() checks what is installed, runs the script on the session's temporary folder
 * and keeps the environment it prints in env_; clientOptions() hands that to the windows, the
 * tools and the tests' own clients. Failures come back in two ways: start(), startWindow() and
 * dialogsOnScreen() throw, while answerDialog() and stopSharing() return the tool's output. stop()
 * ends the session through a second script, at the latest from the destructor.
 */
#include "tests/support/gnome_session.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace qh::test {
namespace {

using namespace std::chrono_literals;

// The system's interpreter by full path, since the modules checked below come from distribution
// packages, which install for that one.
constexpr const char* kPython = "/usr/bin/python3";

std::string scripts() { return sourceDir() + "/tests/support/gnome"; }

}  // namespace

std::optional<std::string> GnomeSession::missingProgram() {
  for (const char* p : {"dbus-daemon", "dbus-send", "pipewire", "wireplumber", "pw-cli", "pw-dump",
                        "mutter", "gst-launch-1.0", "ps"})
    if (!haveProgram(p)) return std::string(p);
  for (const char* p :
       {"/usr/libexec/at-spi-bus-launcher", "/usr/libexec/xdg-permission-store",
        "/usr/libexec/xdg-desktop-portal-gnome", "/usr/libexec/xdg-desktop-portal", kPython})
    if (access(p, X_OK) != 0) return std::string(p);
  // This is a data file, so it is tested for reading and not for execution.
  if (access("/usr/share/xdg-desktop-portal/portals/gnome.portal", R_OK) != 0)
    return std::string("xdg-desktop-portal-gnome's gnome.portal");
  // The dialog is found through AT-SPI and on a screenshot (numpy), the screenshot taken with
  // GStreamer's PipeWire source.
  const RunResult modules =
      run({kPython, "-c",
           "import gi; gi.require_version('Atspi', '2.0'); from gi.repository import Atspi; "
           "import numpy"});
  // One import line covers three packages and the exit code can't tell which is absent, so the
  // message names them all.
  if (modules.exitCode != 0) return std::string("python3-gi, gir1.2-atspi-2.0 or python3-numpy");
  // GStreamer's tools can be installed without this plugin; gst-inspect fails when it doesn't know
  // the element.
  if (run({"gst-inspect-1.0", "pipewiresrc"}).exitCode != 0)
    return std::string("GStreamer's pipewiresrc (gstreamer1.0-pipewire)");
  return std::nullopt;
}

std::optional<std::string> GnomeSession::missingShellProgram() {
  if (!haveProgram("gnome-shell")) return std::string("gnome-shell");
  const RunResult gtk = run({kPython, "-c", "import gi; gi.require_version('Gtk', '4.0')"});
  if (gtk.exitCode != 0) return std::string("gir1.2-gtk-4.0");
  return std::nullopt;
}

std::unique_ptr<GnomeSession> GnomeSession::start(Compositor compositor) {
  if (auto missing = missingProgram()) throw std::runtime_error(*missing + " is not installed");
  const bool shell = compositor == Compositor::shell;
  if (shell) {
    if (auto missing = missingShellProgram())
      throw std::runtime_error(*missing + " is not installed");
  }
  // The constructor is private, which rules out make_unique. From here on the destructor stops the
  // session if anything below throws.
  std::unique_ptr<GnomeSession> session(new GnomeSession());
  RunOptions o;
  o.timeout = 30s;
  const RunResult r = run({"bash", scripts() + "/start-gnome-session.sh", session->dir_.path(),
                           "1280x720", shell ? "gnome-shell" : "mutter"},
                          o);
  // A failed script may have left some programs running, so they are stopped before the throw; the
  // destructor's own stop() then finds stopped_ set and does nothing.
  if (r.exitCode != 0) {
    session->stop();
    throw std::runtime_error("the GNOME session did not start: " + r.err);
  }
  static const char* const kClientNames[] = {"XDG_RUNTIME_DIR",          "PIPEWIRE_RUNTIME_DIR",
                                             "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS",
                                             "WAYLAND_DISPLAY",          "XDG_CURRENT_DESKTOP",
                                             "XDG_SESSION_TYPE"};
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first "=", because values may hold more of them:
    // "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/bus" splits at 24 and keeps "unix:path=/tmp/bus"
    // whole. Lines without "=" and names not listed above are passed over.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    for (const char* wanted : kClientNames)
      if (name == wanted) session->env_[name] = line.substr(eq + 1);
  }
  // env_ is a map, so a name printed twice counts once, and the size reaches seven only when each
  // wanted name was printed.
  if (session->env_.size() != std::size(kClientNames)) {
    session->stop();
    throw std::runtime_error("the GNOME session's script gave no client environment: " + r.out);
  }
  // This needs the bus address just read into env_. With --print-reply, dbus-send waits for the
  // answer, so a refusal shows in the exit code.
  if (shell) {
    RunOptions c = session->clientOptions();
    const RunResult left =
        run({"dbus-send", "--session", "--print-reply", "--dest=org.gnome.Shell",
             "/org/gnome/Shell", "org.freedesktop.DBus.Properties.Set", "string:org.gnome.Shell",
             "string:OverviewActive", "variant:boolean:false"},
            c);
    if (left.exitCode != 0) {
      session->stop();
      throw std::runtime_error("gnome-shell did not leave its overview: " + left.err);
    }
  }
  return session;
}

GnomeSession::~GnomeSession() { stop(); }

RunOptions GnomeSession::clientOptions() const {
  RunOptions o;
  o.env = env_;
  // A PIPEWIRE_REMOTE inherited from the tester's own session could lead clients to a PipeWire
  // other than this one.
  o.unsetEnv = {"DISPLAY", "PIPEWIRE_REMOTE"};
  return o;
}

RunResult GnomeSession::tool(const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout) {
  RunOptions o = clientOptions();
  o.timeout = timeout;
  // Nothing of Python's is left beside the scripts.
  o.env["PYTHONDONTWRITEBYTECODE"] = "1";
  std::vector<std::string> argv = {kPython, scripts() + "/click.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, o);
}

// The cairo renderer draws in software, so the window needs no GPU. The script's "shown" line is
// the signal that the window is up; without it within 10 s, the error carries the script's
// standard error.
std::unique_ptr<Child> GnomeSession::startWindow(const std::string& title, bool animate) {
  RunOptions o = clientOptions();
  o.env["GDK_BACKEND"] = "wayland";
  o.env["GSK_RENDERER"] = "cairo";
  o.env["GSETTINGS_BACKEND"] = "memory";
  o.env["PYTHONDONTWRITEBYTECODE"] = "1";
  std::vector<std::string> argv = {kPython, scripts() + "/window.py", title};
  if (animate) argv.emplace_back("--animate");
  auto child = std::make_unique<Child>(argv, o);
  if (!child->waitForLine("shown", 10s))
    throw std::runtime_error("the GTK window did not show: " + child->err());
  return child;
}

std::optional<std::string> GnomeSession::answerDialog(const std::string& answer,
                                                      const std::string& row, int timeoutSeconds) {
  std::vector<std::string> args = {answer, "--timeout", std::to_string(timeoutSeconds)};
  if (!row.empty()) args.insert(args.end(), {"--row", row});
  // The process gets 30 s more than the script's own limit, 50 s for the default 20, so that the
  // script can report its timeout itself before it is cut off.
  const RunResult r = tool(args, std::chrono::seconds(timeoutSeconds + 30));
  if (r.exitCode == 0) return std::nullopt;
  // Success is nullopt, so a failure that printed nothing still counts as a failure.
  return r.out + r.err;
}

// Counts the "dialogs" array in the JSON that click.py prints. A failed run throws, as a returned
// 0 would read as "no dialog on screen".
int GnomeSession::dialogsOnScreen() {
  const RunResult r = tool({"dialogs"}, 20s);
  if (r.exitCode != 0) throw std::runtime_error("click.py dialogs failed: " + r.out + r.err);
  return static_cast<int>(nlohmann::json::parse(r.out)["dialogs"].size());
}

std::optional<std::string> GnomeSession::stopSharing() {
  const RunResult r = tool({"stop-sharing"}, 30s);
  if (r.exitCode == 0) return std::nullopt;
  return r.out + r.err;
}

void GnomeSession::stop() {
  if (stopped_) return;
  // Set before the script runs, so a later call, such as the destructor's after an explicit
  // stop(), returns at once. The script is given the folder, which still exists here because dir_
  // is destroyed after the destructor's body.
  stopped_ = true;
  RunOptions o;
  o.timeout = 30s;
  run({"bash", scripts() + "/stop-gnome-session.sh", dir_.path()}, o);
}

}  // namespace qh::test
