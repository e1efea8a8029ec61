/*
 * Builds a private headless desktop in a temporary folder: a session bus, PipeWire with
 * WirePlumber, sway with XWayland, and the screen cast portal. start() checks that the programs
 * exist, and launch() starts the daemons one after another, waiting for signs of life where a
 * later one depends on them. The paths, bus address and display names that launch() sets feed
 * daemonEnv() and clientEnv(), so those are complete only after it. Failures during the launch go
 * through fail(), which gathers the logs, stops everything and throws. stop() takes the daemons
 * down with the bus last. The test fixture shares one session among the tests of a suite and can
 * lend its environment to the test process.
 */
#include "tests/support/wayland_session.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef QH_XDPW_BINARY
#define QH_XDPW_BINARY ""
#endif
#ifndef QH_ANIMATED_CLIENT
#define QH_ANIMATED_CLIENT ""
#endif

namespace qh::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPortalFrontend = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kPermissionStore = "/usr/libexec/xdg-permission-store";
constexpr const char* kWlrPortalFile = "/usr/share/xdg-desktop-portal/portals/wlr.portal";
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.wlr";
constexpr const char* kSessionRoot = "/org/freedesktop/portal/desktop/session";

// Creates the parent folders as needed and throws when the file cannot be opened or written.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that is missing or cannot be read gives an empty text. Reading to the end of the stream
// also suits /proc, whose files report a size of 0.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Asks every 10 ms and once more after the deadline, so a condition met during the last sleep
// still counts and a timeout of zero still tests once. A slow `ready` can overrun the timeout,
// since it is not interrupted.
bool waitFor(const std::function<bool()>& ready, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

bool executable(const std::string& path) {
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

// Zombies count as ended, although a signal sent to them would still succeed. A process that has
// vanished has no status file and gives an empty text, hence false.
bool alive(pid_t pid) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("State:");
  if (at == std::string::npos) return false;
  // "State:" is 6 characters long, so the search starts behind it. From "State:\tS (sleeping)" the
  // letter S is taken.
  const auto state = status.find_first_not_of(" \t", at + 6);
  return state != std::string::npos && status[state] != 'Z' && status[state] != 'X';
}

// A private connection to the session's bus, closed on destruction.
class Bus {
 public:
  // Opens its own connection to the given address instead of using GLib's shared session bus,
  // which is tied to the process's environment. The message bus flag makes it register with the
  // bus, without which calls to named services would not work.
  explicit Bus(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // A constructor that throws gets no destructor call; here there is no connection to release,
    // just the error, whose text is copied before it is cleared.
    if (!connection_) {
      std::string why = error ? error->message : "unknown error";
      g_clear_error(&error);
      throw std::runtime_error("cannot connect to the test session bus: " + why);
    }
  }
  ~Bus() {
    // Closing may fail when the bus is gone already; the object goes either way.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The reply, or nothing when the call failed (the failure's text in `why`).
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method,
                 GVariant* args, std::string* why = nullptr) {
    GError* error = nullptr;
    // The call takes over `args` when it is a freshly made, floating variant, so callers do not
    // free it. They do own the reply and must unref it. An unresponsive service costs at most 2
    // seconds.
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, dest, path, iface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!reply) {
      if (why) *why = error ? error->message : "unknown error";
      g_clear_error(&error);
    }
    return reply;
  }

  // Asks the bus itself, so the named service need not answer anything. A failed call counts as no
  // owner, which lets a waiting loop simply try again.
  bool hasOwner(const std::string& name) {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", name.c_str()));
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  // Child node names of `path` on `dest`, from its introspection data.
  std::vector<std::string> children(const char* dest, const std::string& path) {
    std::vector<std::string> names;
    GVariant* reply =
        call(dest, path.c_str(), "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
    if (!reply) return names;
    // "&s" borrows the text from the reply instead of copying it, so the reply is released after
    // the parsing.
    const gchar* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &error);
    g_clear_error(&error);
    // Broken XML gives no node info; the error has been cleared and the list stays empty, the same
    // as for a failed call or an object without children.
    if (info) {
      for (GDBusNodeInfo** node = info->nodes; node && *node; ++node) {
        if ((*node)->path) names.emplace_back((*node)->path);
      }
      g_dbus_node_info_unref(info);
    }
    g_variant_unref(reply);
    return names;
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

}  // namespace

// Names the first thing that is absent, or nothing when the session can be started. start() turns
// the answer into an exception, the fixture into a skipped test. The programs given by full path
// are checked directly, as they are not looked up on PATH.
std::optional<std::string> WaylandSession::missingProgram() {
  for (const char* p : {"dbus-daemon", "pipewire", "wireplumber", "sway", "Xwayland", "unshare"})
    if (!haveProgram(p)) return std::string(p);
  for (const char* p : {kPortalFrontend, kPermissionStore})
    if (!executable(p)) return std::string(p);
  if (!std::filesystem::exists(kWlrPortalFile)) return std::string(kWlrPortalFile);
  if (!executable(QH_XDPW_BINARY))
    return "the patched xdg-desktop-portal-wlr (build target xdpw, " + std::string(QH_XDPW_BINARY) +
           ")";
  if (!executable(QH_ANIMATED_CLIENT)) return std::string("qh_animated_client");
  return std::nullopt;
}

std::string WaylandSession::animatedClient() { return QH_ANIMATED_CLIENT; }

// If launch() throws, the unique_ptr destroys the half-started session and its destructor stops
// what is running. After fail() that second stop() returns at once.
std::unique_ptr<WaylandSession> WaylandSession::start(const Options& options) {
  if (auto missing = missingProgram()) throw std::runtime_error(*missing + " is not installed");
  std::unique_ptr<WaylandSession> session(new WaylandSession(options));
  session->launch();
  return session;
}

WaylandSession::~WaylandSession() { stop(); }

// Points home, configuration, data, state and cache into the temporary folder, so the user's own
// settings do not shape the session. It reads runtimeDir_ and busAddress_, which must be set
// first. WAYLAND_DISPLAY is absent because the name is unknown until sway runs; launch() adds it
// for the later daemons.
std::map<std::string, std::string> WaylandSession::daemonEnv() const {
  return {{"XDG_RUNTIME_DIR", runtimeDir_},
          {"PIPEWIRE_RUNTIME_DIR", runtimeDir_},
          {"HOME", dir_.file("home")},
          {"XDG_CONFIG_HOME", dir_.file("config")},
          {"XDG_DATA_HOME", dir_.file("data")},
          {"XDG_STATE_HOME", dir_.file("daemon-state")},
          {"XDG_CACHE_HOME", dir_.file("cache")},
          {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
          // Never the machine's system bus.
          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + runtimeDir_ + "/no-system-bus"},
          {"XDG_CURRENT_DESKTOP", "sway"},
          {"XDG_SESSION_TYPE", "wayland"},
          {"XDG_SESSION_DESKTOP", "sway"},
          {"XDG_DESKTOP_PORTAL_DIR", dir_.file("portals")},
          {"SWAYSOCK", runtimeDir_ + "/sway-ipc.sock"}};
}

// Unlike the daemons' set, this one carries both display names, which are empty until sway has
// reported them. It gives neither HOME nor the configuration folder, so a client started with
// clientOptions() keeps those of the test process.
std::map<std::string, std::string> WaylandSession::clientEnv() const {
  return {{"XDG_RUNTIME_DIR", runtimeDir_},
          {"PIPEWIRE_RUNTIME_DIR", runtimeDir_},
          {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + runtimeDir_ + "/no-system-bus"},
          {"WAYLAND_DISPLAY", waylandDisplay_},
          {"DISPLAY", x11Display_},
          {"XDG_STATE_HOME", stateHome()},
          {"XDG_CURRENT_DESKTOP", "sway"},
          {"XDG_SESSION_TYPE", "wayland"}};
}

RunOptions WaylandSession::clientOptions() const {
  RunOptions options;
  options.env = clientEnv();
  options.timeout = 30s;
  return options;
}

// Does not return. The checks in launch() rely on that and go on as if their condition held.
void WaylandSession::fail(const std::string& why) {
  // The folder goes with this object: the end of each log travels in the message instead.
  std::string logs;
  std::error_code ec;
  // With the error code, a log folder that cannot be opened just yields a message without logs
  // instead of replacing the real reason by another exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.file("log"), ec)) {
    std::string text = readFile(entry.path().string());
    // Keeps the last 1500 bytes, where the cause of a failed start usually stands: of a 4000-byte
    // log, "..." and the bytes from 2500 on.
    if (text.size() > 1500) text = "..." + text.substr(text.size() - 1500);
    if (!text.empty()) logs += "\n--- " + entry.path().filename().string() + "\n" + text;
  }
  stop();
  throw std::runtime_error("Wayland session: " + why + logs);
}

// One connection serves the whole wait. A bus that cannot be reached throws from Bus directly,
// without the collected logs.
void WaylandSession::waitForName(const std::string& name, std::chrono::milliseconds timeout) {
  Bus bus(busAddress_);
  if (!waitFor([&] { return bus.hasOwner(name); }, timeout))
    fail(name + " did not appear on the session bus within " + std::to_string(timeout.count()) +
         " ms");
}

// The order of the steps is the order of dependence: folders and configuration files, bus,
// PipeWire, WirePlumber, sway with its displays, then the portal processes. A daemon started too
// early would miss its configuration or a socket it connects to.
void WaylandSession::launch() {
  runtimeDir_ = dir_.file("runtime");
  for (const char* d : {"runtime", "home", "config/sway", "config/xdg-desktop-portal-wlr", "data",
                        "daemon-state", "state", "cache", "log", "dbus/services", "portals"})
    std::filesystem::create_directories(dir_.file(d));
  // The runtime folder is expected to be its owner's alone, while create_directories leaves the
  // mode to the umask.
  chmod(runtimeDir_.c_str(), 0700);
  const std::string busSocket = runtimeDir_ + "/bus";
  busAddress_ = "unix:path=" + busSocket;
  const std::string log = dir_.file("log") + "/";

  // The bus activates nothing: its only service folder is empty, so every daemon of this
  // session is one started here, with a known pid.
  writeFile(dir_.file("dbus/session.conf"),
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><keep_umask/>\n"
            "<listen>unix:path=" +
                busSocket +
                "</listen><auth>EXTERNAL</auth>\n"
                "<servicedir>" +
                dir_.file("dbus/services") +
                "</servicedir>\n"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  const std::string size = std::to_string(options_.width) + "x" + std::to_string(options_.height);
  // sway's start-up command writes the two display names here, so the file's existence also says
  // that sway is up. The text goes to a .tmp file first and is then renamed, which happens in one
  // step: whoever sees the file sees both lines.
  const std::string readyFile = dir_.file("sway.ready");
  writeFile(dir_.file("config/sway/config"),
            "output HEADLESS-1 mode " + size +
                "@60Hz position 0 0 bg #204060 solid_color\n"
                "xwayland force\n"
                "default_border none\n"
                "focus_follows_mouse no\n"
                "exec sh -c 'printf \"%s\\n%s\\n\" \"$WAYLAND_DISPLAY\" \"$DISPLAY\" > " +
                readyFile + ".tmp && mv " + readyFile + ".tmp " + readyFile + "'\n");
  // Without a chooser and with the output fixed, a screen cast starts with nobody there to pick a
  // screen. The output's name has to match the one in sway's configuration.
  std::string xdpwConfig = "[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n";
  // Without the option the line is left out and the backend's own default applies.
  if (options_.maxFps) xdpwConfig += "max_fps=" + std::to_string(*options_.maxFps) + "\n";
  writeFile(dir_.file("config/xdg-desktop-portal-wlr/config"), xdpwConfig);
  // xdg-desktop-portal picks backends by their UseIn= and XDG_CURRENT_DESKTOP, from a folder
  // that holds only the wlroots one.
  std::filesystem::copy_file(kWlrPortalFile, dir_.file("portals/wlr.portal"));

  auto env = daemonEnv();
  // --nofork keeps the daemon in the process started here, so its pid, its running state and its
  // stop refer to the bus itself and not to a parent that has already left.
  bus_ = std::make_unique<ServerProcess>(
      std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile",
                               "--config-file=" + dir_.file("dbus/session.conf")},
      env, log + "dbus.log");
  // The socket's appearance is the sign of life; the daemons that follow find the bus by this
  // path.
  if (!waitFor([&] { return std::filesystem::exists(busSocket); }, 5s))
    fail("the session bus did not start");

  pipewire_ = std::make_unique<ServerProcess>(std::vector<std::string>{"pipewire"}, env,
                                              log + "pipewire.log");
  // pipewire-0 is PipeWire's default socket name, created in the runtime folder. WirePlumber is a
  // client of it and so starts afterwards.
  if (!waitFor([&] { return std::filesystem::exists(runtimeDir_ + "/pipewire-0"); }, 5s))
    fail("pipewire did not start");
  // WirePlumber links the portal's video node to its consumers. It reaches no device: the
  // session's configuration turns its monitors off.
  writeFile(dir_.file("config/wireplumber/main.lua.d/90-tests.lua"),
            "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
            "libcamera_monitor.enabled = false\n");
  // Bluetooth has a configuration folder of its own. Like the one before, this file must exist
  // before WirePlumber starts, since it is read at the start.
  writeFile(dir_.file("config/wireplumber/bluetooth.lua.d/90-tests.lua"),
            "bluez_monitor.enabled = false\n");
  wireplumber_ = std::make_unique<ServerProcess>(std::vector<std::string>{"wireplumber"}, env,
                                                 log + "wireplumber.log");

  // sway refuses to run as root; inside a user namespace it is an ordinary user (uid 1000 there
  // is this user outside). XWayland's socket stays in the machine's /tmp/.X11-unix, like any X
  // server's, so the helper under test reaches it through DISPLAY.
  std::filesystem::create_directories("/tmp/.X11-unix");
  // A copy, so the settings for wlroots reach sway and not the portal processes, which go on using
  // env.
  auto swayEnv = env;
  swayEnv["WLR_BACKENDS"] = "headless";
  // The single headless output gets the name HEADLESS-1, which both sway's and the backend's
  // configuration refer to.
  swayEnv["WLR_HEADLESS_OUTPUTS"] = "1";
  // Renders in software, so no graphics device is needed.
  swayEnv["WLR_RENDERER"] = "pixman";
  swayEnv["WLR_LIBINPUT_NO_DEVICES"] = "1";
  std::vector<std::string> swayArgv = {"sway", "-c", dir_.file("config/sway/config")};
  // Without its fork option unshare replaces itself by the command, so the started pid becomes
  // sway's own. The namespace link read below and the later stop depend on that.
  if (geteuid() == 0) {
    swayArgv.insert(swayArgv.begin(),
                    {"unshare", "--user", "--map-user=1000", "--map-group=1000", "--"});
  }
  sway_ = std::make_unique<ServerProcess>(swayArgv, swayEnv, log + "sway.log");
  // Leaves the wait as soon as sway dies instead of sitting out the 10 seconds; the second test
  // then tells the two outcomes apart.
  if (!waitFor([&] { return std::filesystem::exists(readyFile) || !sway_->running(); }, 10s) ||
      !sway_->running())
    fail("sway did not start");
  {
    std::istringstream ready(readFile(readyFile));
    // The order matches the printf in sway's configuration: the Wayland display first, the X11
    // display second.
    std::getline(ready, waylandDisplay_);
    std::getline(ready, x11Display_);
  }
  if (waylandDisplay_.empty() || x11Display_.empty()) fail("sway did not report its displays");
  // The link's text, of the form user:[number], identifies the namespace, and swayChildren()
  // compares it as text. It is read after sway has reported, when unshare has surely switched
  // namespaces already.
  swayUserNamespace_ =
      std::filesystem::read_symlink("/proc/" + std::to_string(sway_->pid()) + "/ns/user").string();
  // Tries a real connection, as a display name alone does not show that the server answers.
  // xcb_connect returns an object even on failure, so it is disconnected in both cases.
  auto xwaylandAnswers = [&] {
    xcb_connection_t* c = xcb_connect(x11Display_.c_str(), nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
  };
  if (!waitFor(xwaylandAnswers, 10s)) fail("XWayland did not answer on " + x11Display_);

  // Backend, permission store, frontend, in that order: the frontend offers ScreenCast only when
  // the backend is on the bus when it starts. The backend is a Wayland client of sway.
  env["WAYLAND_DISPLAY"] = waylandDisplay_;
  xdpw_ = std::make_unique<ServerProcess>(std::vector<std::string>{QH_XDPW_BINARY, "-l", "INFO"},
                                          env, log + "xdpw.log");
  // The backend must own its name before the frontend starts. The wait makes the order real, since
  // starting a process does not mean that it is ready.
  waitForName(kBackendName, 5000ms);
  // Started by hand because the bus activates nothing, so the frontend could not have it brought
  // up on demand.
  permissionStore_ = std::make_unique<ServerProcess>(std::vector<std::string>{kPermissionStore},
                                                     env, log + "permission-store.log");
  waitForName("org.freedesktop.impl.portal.PermissionStore", 5000ms);
  portal_ = std::make_unique<ServerProcess>(std::vector<std::string>{kPortalFrontend, "-v"}, env,
                                            log + "xdg-desktop-portal.log");
  waitForName("org.freedesktop.portal.Desktop", 5000ms);
  Bus bus(busAddress_);
  // Owning the name shows that the frontend runs, not that it offers screen casts. Reading the
  // interface's version succeeds only when the interface is there.
  auto screenCastAnswers = [&] {
    GVariant* reply =
        bus.call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                 "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.freedesktop.portal.ScreenCast", "version"));
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  };
  if (!waitFor(screenCastAnswers, 5s)) fail("the portal offers no ScreenCast interface");
  // Several daemons were checked just once, some time ago. This last look catches one that has
  // died since, while its log can still be put into the message.
  for (auto* p : {&bus_, &pipewire_, &wireplumber_, &sway_, &xdpw_, &permissionStore_, &portal_})
    if (!(*p)->running()) fail("a process of the session died during the start");
}

// Returns once the client has printed a line containing "ready", so the caller can count on it
// having started. The caller owns the Child, and destroying it kills the client.
std::unique_ptr<Child> WaylandSession::startClient(const std::string& kind,
                                                   const std::vector<std::string>& args) {
  std::vector<std::string> argv = {animatedClient(), kind};
  argv.insert(argv.end(), args.begin(), args.end());
  auto options = clientOptions();
  if (kind == "x11") options.unsetEnv.push_back("WAYLAND_DISPLAY");
  auto child = std::make_unique<Child>(argv, options);
  // The exception carries the client's standard error. The Child is destroyed on the way out,
  // which kills a client that hangs.
  if (!child->waitForLine("ready", 10s))
    throw std::runtime_error("the " + kind + " test client did not start: " + child->err());
  return child;
}

std::vector<std::string> WaylandSession::screenCastSessions() {
  // The backend exports one object per session, at the frontend's session path
  // (.../session/SENDER/TOKEN).
  std::vector<std::string> sessions;
  Bus bus(busAddress_);
  // Two levels are walked: the root's children are senders, and their children are session tokens.
  // Without sessions, or when the backend does not answer, the list is empty.
  for (const auto& sender : bus.children(kBackendName, kSessionRoot)) {
    const std::string senderPath = std::string(kSessionRoot) + "/" + sender;
    for (const auto& token : bus.children(kBackendName, senderPath))
      sessions.push_back(senderPath + "/" + token);
  }
  return sessions;
}

// Ends the casts from the backend's side and returns how many were closed. The first refusal
// throws and leaves the remaining ones open.
int WaylandSession::closeScreenCasts() {
  Bus bus(busAddress_);
  int closed = 0;
  // The list is complete before the first Close, so sessions vanishing during the loop do not
  // disturb the walk through the tree.
  for (const auto& path : screenCastSessions()) {
    std::string why;
    GVariant* reply = bus.call(kBackendName, path.c_str(), "org.freedesktop.impl.portal.Session",
                               "Close", nullptr, &why);
    if (!reply) throw std::runtime_error("closing " + path + " failed: " + why);
    g_variant_unref(reply);
    ++closed;
  }
  return closed;
}

// Stops the frontend alone; backend, sway and PipeWire keep running. It returns when the bus has
// noticed that the name is free, so a following call cannot still reach the old owner.
void WaylandSession::stopPortal() {
  if (portal_) portal_->stop();
  Bus bus(busAddress_);
  if (!waitFor([&] { return !bus.hasOwner("org.freedesktop.portal.Desktop"); }, 5s))
    throw std::runtime_error("the portal frontend stayed on the bus");
}

std::vector<pid_t> WaylandSession::swayChildren() {
  // XWayland and swaybg are double-forked by sway: their parent is pid 1, not sway. They share
  // sway's user namespace and carry this session's runtime folder in their environment, which
  // together name them and nothing else.
  std::vector<pid_t> found;
  // The namespace is unknown until sway has started, and then there is nothing to look for.
  if (swayUserNamespace_.empty()) return found;
  const std::string wanted = "XDG_RUNTIME_DIR=" + runtimeDir_;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders in /proc have purely numeric names; the others would make stol throw or give
    // a wrong number.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (sway_ && pid == sway_->pid()) continue;
    // A process may end during the walk or refuse access to its link. An error of its own per
    // entry skips that one process without ending the search.
    std::error_code linkError;
    const auto ns = std::filesystem::read_symlink(entry.path() / "ns/user", linkError);
    if (linkError || ns.string() != swayUserNamespace_) continue;
    const std::string environ = readFile(entry.path().string() + "/environ");
    size_t start = 0;
    bool ours = false;
    // The entries are separated by zero bytes and compared whole. With the folder /tmp/a/runtime,
    // an entry ending in /tmp/a/runtime2 does not match, as a plain search in the text would.
    while (start < environ.size()) {
      size_t end = environ.find('\0', start);
      if (end == std::string::npos) end = environ.size();
      if (environ.compare(start, end - start, wanted) == 0) ours = true;
      start = end + 1;
    }
    // Asked last, because a process may have ended while its files were being read.
    if (ours && alive(pid)) found.push_back(pid);
  }
  return found;
}

// May be called repeatedly and after a launch that broke off halfway: the flag makes later calls
// return, and daemons not yet started are null pointers. Clients go before the servers they are
// connected to, hence portal, sway, WirePlumber, PipeWire and finally the bus.
void WaylandSession::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto* p : {&portal_, &permissionStore_, &xdpw_}) {
    if (*p) (*p)->stop();
  }
  if (sway_) sway_->stop();
  // sway's children end with it; the ones that do not are ended by pid.
  if (!waitFor([&] { return swayChildren().empty(); }, 2s)) {
    // The list is read anew, so the kill goes to processes that were still there a moment ago. The
    // second wait gives them time to disappear, and its outcome does not hold up the rest.
    for (pid_t pid : swayChildren()) ::kill(pid, SIGKILL);
    waitFor([&] { return swayChildren().empty(); }, 2s);
  }
  for (auto* p : {&wireplumber_, &pipewire_, &bus_}) {
    if (*p) (*p)->stop();
  }
  std::error_code ignored;
  // Removes the sockets at once; the other folders go with dir_ when the session is destroyed.
  // Errors are ignored, as this also runs from the destructor.
  std::filesystem::remove_all(runtimeDir_, ignored);
}

// ---------------------------------------------------------------------------------------------

WaylandSession* WaylandSessionTest::session_ = nullptr;

// The first test of a suite pays for the start and later ones reuse the session. If the start
// throws, session_ stays null and the next test tries again. release() hands ownership to the
// static pointer, which TearDownTestSuite() deletes.
void WaylandSessionTest::SetUp() {
  if (auto missing = WaylandSession::missingProgram()) GTEST_SKIP() << *missing << " is missing";
  if (!session_) session_ = WaylandSession::start().release();
}

void WaylandSessionTest::TearDownTestSuite() {
  delete session_;
  // Back to null, so another suite using this fixture starts a session of its own instead of
  // touching the deleted one.
  session_ = nullptr;
}

// For code that runs inside the test process and reads its environment. The change holds for the
// whole process until TearDown() undoes it.
void WaylandSessionTest::useSessionEnvironment() {
  for (const auto& [name, value] : session_->clientEnv()) {
    // Saves a variable just once per test. On a second call the current value is already the
    // session's, and saving that would lose the original.
    if (!savedEnv_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // An empty optional records that the variable was not set, which differs from being set to
      // an empty text.
      savedEnv_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
}

// Puts the saved values back and removes the variables that did not exist before. For a test that
// was skipped or did not borrow the environment the map is empty and nothing changes.
void WaylandSessionTest::TearDown() {
  for (const auto& [name, value] : savedEnv_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  savedEnv_.clear();
}

}  // namespace qh::test
