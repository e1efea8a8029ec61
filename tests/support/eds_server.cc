/*
 * Sets up a throwaway calendar service in a temporary folder and runs its processes as direct
 * children. The constructor writes the bus configuration, the sources and the calendars first,
 * then starts the bus, the registry and the factory in that order, waiting for each before going
 * on. A failed step doesn't throw: it leaves its reason in failure_ and the constructor returns
 * early, with the processes started so far in pids_ for the destructor to end. env() ties it
 * together, since the services, the dbus-send probes and the tests' own programs all get the same
 * bus and folders from it.
 */
#include "tests/support/eds_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/subprocess.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRegistry = "/usr/libexec/evolution-source-registry";
constexpr const char* kFactory = "/usr/libexec/evolution-calendar-factory";

// A file that can't be opened reads as an empty string, so log() is empty until a first service
// has been started. Binary mode keeps the CRLF line ends of .ics files.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The VTIMEZONE and VEVENT blocks of an .ics file, as written.
std::string componentsOf(const std::string& ics) {
  std::string out;
  // Time zones come out ahead of events, whatever their order in the file.
  for (const char* kind : {"VTIMEZONE", "VEVENT"}) {
    std::string begin = std::string("BEGIN:") + kind;
    std::string end = std::string("END:") + kind;
    for (size_t at = ics.find(begin); at != std::string::npos; at = ics.find(begin, at + 1)) {
      size_t stop = ics.find(end, at);
      // A block without its END line ends the search for this kind; blocks already copied stay.
      if (stop == std::string::npos) break;
      // Takes the block up to and including its newline. For "BEGIN:VEVENT\r\nEND:VEVENT\r\n", at
      // is 0, END is found at 14 and the newline at 25, so 26 characters are copied. An END on a
      // last line without a newline takes the rest of the text.
      stop = ics.find('\n', stop);
      out += ics.substr(at, stop == std::string::npos ? std::string::npos : stop + 1 - at);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> EdsServer::missingProgram() {
  for (const char* program : {kRegistry, kFactory}) {
    if (access(program, X_OK) != 0) return program;
  }
  for (const char* program : {"dbus-daemon", "dbus-send"}) {
    if (!haveProgram(program)) return program;
  }
  return std::nullopt;
}

EdsServer::EdsServer(const Options& options) : timeZone_(options.timeZone) {
  if (auto missing = missingProgram()) {
    failure_ = *missing + " is not installed";
    return;
  }
  const fs::path root = dir_.path();
  for (const char* sub : {"home", "config", "data", "cache", "runtime", "services"}) {
    fs::create_directories(root / sub);
  }
  // A runtime folder must be open to its owner alone, and create_directories leaves the mode to
  // the umask.
  chmod((root / "runtime").c_str(), 0700);

  // A session bus that starts nothing by itself: each service is started here, with this
  // environment, and a missing one stays missing.
  const fs::path socket = root / "bus";
  busAddress_ = "unix:path=" + socket.string();
  // These rules go after the allow rules of the same policy, because in a D-Bus policy the last
  // matching rule wins; placed before them, they would have no effect.
  std::string denied;
  for (const std::string& name : options.deniedNames) {
    denied += "<deny send_destination=\"" + name + "\"/>";
  }
  writeFile(root / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>" +
                busAddress_ +
                "</listen>"
                "<servicedir>" +
                (root / "services").string() +
                "</servicedir>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/>" +
                denied + "</policy></busconfig>\n");

  // A source's uid is its file name without ".source", and the calendar's data folder below has to
  // carry the same uid for the two to belong together.
  const fs::path sources = root / "config" / "evolution" / "sources";
  for (const Calendar& calendar : options.calendars) {
    writeFile(sources / (calendar.uid + ".source"),
              "[Data Source]\nDisplayName=" + calendar.displayName +
                  "\nEnabled=true\nParent=local-stub\n\n[Calendar]\nBackendName=local\n"
                  "Selected=true\n\n[Local Backend]\nEmailAddress=" +
                  calendar.emailAddress + "\n");
    // Just the inner blocks are merged, as each file's own VCALENDAR lines would otherwise nest
    // inside the wrapper written here. A calendar without files becomes an empty wrapper.
    std::string body;
    for (const std::string& file : calendar.icsFiles) body += componentsOf(readAll(file));
    writeFile(root / "data" / "evolution" / "calendar" / calendar.uid / "calendar.ics",
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//quillon-helper tests//EN\r\n" + body +
                  "END:VCALENDAR\r\n");
  }
  // The number keeps file names distinct even when an address is listed twice: identity-0.source,
  // identity-1.source.
  int n = 0;
  for (const std::string& address : options.identityAddresses) {
    writeFile(sources / ("identity-" + std::to_string(n++) + ".source"),
              "[Data Source]\nDisplayName=" + address +
                  "\nEnabled=true\nParent=\n\n"
                  "[Mail Identity]\nAddress=" +
                  address + "\nName=Test User\n");
  }
  if (options.disablePersonalCalendar) {
    writeFile(sources / "system-calendar.source",
              "[Data Source]\nDisplayName=Personal\nEnabled=false\nParent=local-stub\n\n"
              "[Calendar]\nBackendName=local\n");
  }

  // With --nofork the daemon keeps the pid that start() recorded; a daemon that forked away could
  // be neither signalled nor reaped by the destructor.
  if (start({"dbus-daemon", "--nofork", "--config-file=" + (root / "bus.conf").string()}) < 0) {
    return;
  }
  // The socket file shows that the bus is up; the services started next connect to it at once.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !fs::exists(socket);) {
    if (std::chrono::steady_clock::now() > deadline) {
      failure_ = "the session bus did not start";
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  // The factory learns its calendars from the registry, and this bus starts no registry on demand,
  // so the registry must own its name first.
  if (options.startRegistry) {
    if (start({kRegistry}) < 0) return;
    if (!waitForName("org.gnome.evolution.dataserver.Sources5")) return;
  }
  if (options.startFactory) {
    if (start({kFactory}) < 0) return;
    if (!waitForName("org.gnome.evolution.dataserver.Calendar8")) return;
  }
}

// Newest first, so the services end before the bus they are connected to. Each process gets 100
// polls of 20 ms, about 2 s, to obey SIGTERM before SIGKILL, after which the blocking waitpid
// reaps it. dir_ is destroyed after this body, so the folder outlasts the processes using it.
EdsServer::~EdsServer() {
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
    kill(*it, SIGTERM);
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 100 && !reaped; ++i) {
      reaped = waitpid(*it, &status, WNOHANG) == *it;
      if (!reaped) std::this_thread::sleep_for(20ms);
    }
    if (!reaped) {
      kill(*it, SIGKILL);
      waitpid(*it, &status, 0);
    }
  }
}

// The folders match those the constructor fills. The memory backend keeps the services away from
// the settings of the user running the tests.
std::map<std::string, std::string> EdsServer::env() const {
  const fs::path root = dir_.path();
  return {
      {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
      {"HOME", (root / "home").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_CACHE_HOME", (root / "cache").string()},
      {"XDG_RUNTIME_DIR", (root / "runtime").string()},
      {"GSETTINGS_BACKEND", "memory"},
      {"TZ", timeZone_},
  };
}

std::string EdsServer::log() const { return readAll(fs::path(dir_.path()) / "services.log"); }

pid_t EdsServer::start(const std::vector<std::string>& argv) {
  std::vector<std::string> envStrings = environmentWith(env(), {"DISPLAY", "WAYLAND_DISPLAY"});
  std::vector<char*> envp = execPointers(envStrings);
  // exec takes arrays of mutable char pointers, so argv is copied into strings that live until
  // posix_spawnp has returned.
  std::vector<std::string> argCopy = argv;
  std::vector<char*> args = execPointers(argCopy);

  const std::string logPath = (fs::path(dir_.path()) / "services.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The services share one log; O_APPEND keeps them from overwriting each other's lines. The
  // actions run in order, so standard error can copy descriptor 1 only after this open.
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so it is rc and not errno that gets translated.
  if (rc != 0) {
    failure_ = "could not start " + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  pids_.push_back(pid);
  return pid;
}

// Polls the bus daemon with NameHasOwner, which doesn't try to start the service. dbus-send also
// exits with 0 when the answer is "boolean false", hence the look at the output. The 30 s deadline
// is checked before each probe, so the last one can run past it.
bool EdsServer::waitForName(const std::string& name) {
  RunOptions options;
  options.env = env();
  options.timeout = 5s;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    RunResult r =
        run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
            options);
    if (r.exitCode == 0 && r.out.find("boolean true") != std::string::npos) return true;
  }
  failure_ = name + " did not appear on the session bus";
  return false;
}

}  // namespace qh::test
