/*
 * Runs throwaway sound daemons as child processes inside a temporary folder, gives them a known
 * set of sinks and sources, and generates WAV files to play into them. SoundServer::start() builds
 * the subclass, whose constructor prepares folders, configuration and environment, then calls
 * launch(), waitUntilReady() and createLayout(); restart() repeats those three after kill().
 * ServerProcess does the fork, exec, signalling and reaping, while waitFor() polls because a
 * daemon gives no direct sign that it is ready. Server state is changed and read back by running
 * pactl with clientOptions(), so a change counts as done only once a client can see it.
 */
#include "tests/support/sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/subprocess.h"

namespace qh::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Variables that would lead a server or client to the user's own session.
const char* const kScrubbed[] = {
    "PULSE_SERVER",    "PULSE_RUNTIME_PATH",   "PULSE_CLIENTCONFIG", "PULSE_COOKIE",
    "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR",    "DBUS_SESSION_BUS_ADDRESS",
    "DISPLAY",         "WAYLAND_DISPLAY",      "XDG_CONFIG_HOME",    "XDG_DATA_HOME",
    "XDG_STATE_HOME",  "JACK_DEFAULT_SERVER"};

// Makes missing parent folders first, since ofstream does not create them and the WirePlumber
// files lie two levels below the configuration folder. An existing file is replaced. The text may
// hold null bytes: writeWav() passes its binary data through here.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// WirePlumber's configuration under `configHome` without its device monitors.
void keepWirePlumberFromDevices(const std::string& configHome) {
  // Takes effect only for a WirePlumber started afterwards with XDG_CONFIG_HOME set to
  // `configHome`, so both callers write these files before they launch it.
  writeFile(configHome + "/wireplumber/main.lua.d/90-tests.lua",
            "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
            "libcamera_monitor.enabled = false\n");
  writeFile(configHome + "/wireplumber/bluetooth.lua.d/90-tests.lua",
            "bluez_monitor.enabled = false\n");
}

// The deadline is tested only between calls of `ready`, so a slow predicate can run past it; those
// that run pactl are bounded by the timeout in their own options.
bool waitFor(const std::function<bool()>& ready, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and means `ready` is called at least once even with a zero timeout.
  return ready();
}

// A session bus of a test server's own, listening on `socket`, once it is there.
std::unique_ptr<ServerProcess> startSessionBus(const std::string& socket,
                                               const std::map<std::string, std::string>& env,
                                               const std::string& logPath) {
  // --nofork keeps the daemon in the process that was forked, so the pid held by ServerProcess is
  // the one to signal. If the wait below throws, the unique_ptr stops the daemon on the way out.
  auto bus = std::make_unique<ServerProcess>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--address=unix:path=" + socket},
      env, logPath);
  if (!waitFor([&] { return std::filesystem::exists(socket); }, 5s))
    throw std::runtime_error("private session bus did not start");
  return bus;
}

// The pipewire daemon of `env` (its runtime folder under `dir`, its log in it), once its
// socket is there.
std::unique_ptr<ServerProcess> startPipeWire(const std::map<std::string, std::string>& env,
                                             const std::string& dir) {
  auto pipewire = std::make_unique<ServerProcess>(std::vector<std::string>{"pipewire"}, env,
                                                  dir + "/pipewire.log");
  // Only the existence of the socket file is checked, so a file left by an earlier daemon would
  // end this wait at once. PipeWireServer::shutdown() removes it for that reason.
  if (!waitFor([&] { return std::filesystem::exists(dir + "/run/pipewire-0"); }, 5s))
    throw std::runtime_error("pipewire did not start; log in " + dir);
  return pipewire;
}

}  // namespace

// These texts also become test name suffixes through serverKindName(), where GoogleTest accepts
// only letters, digits and underscores, and wants them unique.
const char* toString(ServerKind kind) {
  return kind == ServerKind::pulseaudio ? "PulseAudio" : "PipeWire";
}

std::string serverKindName(const ::testing::TestParamInfo<ServerKind>& info) {
  return toString(info.param);
}

// ---------------------------------------------------------------------------------------------

ServerProcess::ServerProcess(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env,
                             const std::string& logPath) {
  // The strings and pointer arrays are built before the fork because the child of a process with
  // several threads must not allocate: another thread may have held the allocator's lock.
  // `envStrings` and `argCopy` own the texts the pointers refer to, so they must live until the
  // exec. A scrubbed variable that `env` also names ends up with the value from `env`.
  std::vector<std::string> envStrings =
      environmentWith(env, std::vector<std::string>(std::begin(kScrubbed), std::end(kScrubbed)));
  std::vector<char*> envp = execPointers(envStrings);
  std::vector<std::string> argCopy = argv;
  std::vector<char*> args = execPointers(argCopy);

  // Read before the fork so that the child can tell whether its parent is still the same process.
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that crashes must not leave servers behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come, so the child leaves
    // by itself. Linux ties that signal to the thread that forked, so a server must be started
    // from a thread that outlives it.
    if (getppid() != parent) _exit(127);
    // Appending keeps the log of the killed server when restart() opens the same path again.
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int null = open("/dev/null", O_RDONLY);
    if (log < 0 || null < 0) _exit(126);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    // The signal mask and ignored signals survive exec. Without this reset, a SIGTERM blocked in
    // the test program would stay blocked in the server, and stop() would wait out its whole grace
    // period.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execvpe(args[0], args.data(), envp.data());
    // Reached only when exec fails. _exit skips the destructors and buffered output copied from
    // the test program. The parent's constructor has already returned normally, so a failed exec
    // shows up later, as a server that did not start.
    _exit(127);
  }
}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  // waitpid has now reaped the child and the system may reuse its pid, so it is forgotten here;
  // otherwise a later stop() or kill() could signal an unrelated process. pid() returns -1 from
  // then on.
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ServerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + 3s;
  int status = 0;
  // Polls every 20 ms for up to 3 s, as waitpid has no timeout of its own. A server that exits in
  // time is reaped here and kill() is not needed.
  while (Clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  kill();
}

void ServerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Can block without a limit because SIGKILL cannot be caught or ignored.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// ---------------------------------------------------------------------------------------------

SoundServer::SoundServer(ServerKind kind) : kind_(kind) {
  // Runs before the subclass constructor, so pulseServer_ is still empty here; each subclass fills
  // it in. With autospawn off, a client that finds no server fails instead of starting one.
  clientConf_ = dir_.file("client.conf");
  writeFile(clientConf_, "autospawn = no\n");
}

SoundServer::~SoundServer() = default;

// Reports the first missing program only. pactl and paplay are needed for both kinds, as the
// layout and play() rely on them on PipeWire too.
std::optional<std::string> SoundServer::missingProgram(ServerKind kind) {
  std::vector<std::string> needed = {"pactl", "paplay"};
  if (kind == ServerKind::pulseaudio) {
    needed.push_back("pulseaudio");
  } else {
    for (const char* p : {"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon"})
      needed.push_back(p);
  }
  for (const auto& p : needed)
    if (!haveProgram(p)) return p;
  return std::nullopt;
}

std::unique_ptr<SoundServer> SoundServer::start(ServerKind kind) {
  if (auto missing = missingProgram(kind)) throw std::runtime_error(*missing + " is not installed");
  std::unique_ptr<SoundServer> server;
  if (kind == ServerKind::pulseaudio)
    server = std::make_unique<PulseAudioServer>();
  else
    server = std::make_unique<PipeWireServer>();
  // Called here and not in the base constructor, where the subclass's launch() could not be
  // reached yet. If any of these steps throws, `server` is destroyed and its destructor kills what
  // was already started.
  server->launch();
  server->waitUntilReady();
  server->createLayout();
  return server;
}

std::map<std::string, std::string> SoundServer::clientEnv() const {
  return {{"PULSE_SERVER", pulseServer_}, {"PULSE_CLIENTCONFIG", clientConf_}};
}

RunOptions SoundServer::clientOptions() const {
  RunOptions options;
  options.env = clientEnv();
  // These could lead a client to another server or cookie than the one clientEnv() names, so they
  // are taken out of the inherited environment.
  options.unsetEnv = {"PULSE_RUNTIME_PATH", "PIPEWIRE_REMOTE", "PULSE_COOKIE"};
  options.timeout = 10s;
  return options;
}

RunOptions SoundServer::helperOptions() const {
  RunOptions options = clientOptions();
  if (kind_ == ServerKind::pipewire) {
    // The helper finds PipeWire on its own: its socket named, and the pulse server's in the
    // runtime folder libpulse looks in by default.
    options.env.erase("PULSE_SERVER");
    options.env["PIPEWIRE_REMOTE"] = dir_.file("run/pipewire-0");
    options.env["PULSE_RUNTIME_PATH"] = dir_.file("run/pulse");
    // Erasing PULSE_SERVER from `env` is not enough: SoundServerTest::SetUp() sets it in this
    // process, so it would be inherited. The list is replaced, not extended, because the one from
    // clientOptions() names the two variables set just above.
    options.unsetEnv = {"PULSE_SERVER", "PULSE_COOKIE"};
  } else {
    // PULSE_SERVER keeps the helper on PulseAudio; it never asks PipeWire's socket, and this
    // one names none there would be.
    options.env["PIPEWIRE_REMOTE"] = dir_.file("run/no-pipewire");
    options.unsetEnv = {"PULSE_RUNTIME_PATH", "PULSE_COOKIE"};
  }
  return options;
}

std::string SoundServer::pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv, clientOptions());
  // Also catches a pactl killed by a signal or at its timeout, as exitCode is then -1.
  if (r.exitCode != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error(cmd + "failed: " + r.err);
  }
  return r.out;
}

std::string SoundServer::addSink(const std::string& name) {
  // Rewinds stay on, as module-null-sink has them by default: PulseAudio's sink then renders as
  // far ahead as a player asks (2 s for paplay), and a new monitor stream gets nothing until
  // its next render, the case a recording started while something plays must handle.
  auto out =
      pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=48000", "channels=2"});
  // The tabs around the name make it match a whole column, so "speakers" is not taken for found
  // when only "speakers2" exists.
  auto sinkReady = [&] {
    auto r = run({"pactl", "list", "short", "sinks"}, clientOptions());
    return r.out.find("\t" + name + "\t") != std::string::npos;
  };
  if (!waitFor(sinkReady, 5s)) throw std::runtime_error("sink " + name + " did not appear");
  // pactl prints the new module's index and a line feed, so "23\n" is returned as "23", ready to
  // pass to unload-module.
  return out.substr(0, out.find('\n'));
}

// The sink must exist already, as its monitor is the master of the new source.
std::string SoundServer::addVirtualMic(const std::string& name, const std::string& sink) {
  auto out = pactl({"load-module", "module-remap-source", "source_name=" + name,
                    "master=" + sink + ".monitor", "channels=1"});
  auto sourceReady = [&] {
    auto r = run({"pactl", "list", "short", "sources"}, clientOptions());
    return r.out.find("\t" + name + "\t") != std::string::npos;
  };
  if (!waitFor(sourceReady, 5s)) throw std::runtime_error("source " + name + " did not appear");
  return out.substr(0, out.find('\n'));
}

void SoundServer::setDefaultSink(const std::string& name) {
  pactl({"set-default-sink", name});
  // PipeWire applies it through WirePlumber, a moment later.
  auto applied = [&] {
    // The whole output is compared, so a default whose name merely begins with `name` does not
    // count.
    auto r = run({"pactl", "get-default-sink"}, clientOptions());
    return r.out == name + "\n";
  };
  if (!waitFor(applied, 5s)) throw std::runtime_error("default sink did not become " + name);
}

void SoundServer::setDefaultSource(const std::string& name) {
  pactl({"set-default-source", name});
  auto applied = [&] {
    auto r = run({"pactl", "get-default-source"}, clientOptions());
    return r.out == name + "\n";
  };
  if (!waitFor(applied, 5s)) throw std::runtime_error("default source did not become " + name);
}

std::unique_ptr<Child> SoundServer::play(const std::string& file, const std::string& sink,
                                         const std::vector<std::string>& extra) {
  // Extra arguments go before the file name, and --device is left out for an empty sink so that
  // the server's default applies.
  std::vector<std::string> argv = {"paplay"};
  if (!sink.empty()) argv.push_back("--device=" + sink);
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(file);
  return client(argv);
}

std::unique_ptr<Child> SoundServer::client(const std::vector<std::string>& argv) {
  return std::make_unique<Child>(argv, clientOptions());
}

// Reads pactl's long listing from top to bottom: a "Sink Input #42" line sets `current` to 42, and
// property lines belong to it until the next header. The quotes in `wanted` keep pid 12 from
// matching "123". Returns nothing if no stream of that pid appears in time.
std::optional<uint32_t> SoundServer::waitForSinkInput(pid_t pid,
                                                      std::chrono::milliseconds timeout) {
  std::optional<uint32_t> found;
  auto look = [&] {
    auto r = run({"pactl", "list", "sink-inputs"}, clientOptions());
    std::istringstream in(r.out);
    std::string line;
    std::optional<uint32_t> current;
    static const std::regex header(R"(^Sink Input #(\d+))");
    const std::string wanted = "application.process.id = \"" + std::to_string(pid) + "\"";
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_search(line, m, header)) current = static_cast<uint32_t>(std::stoul(m[1]));
      if (current && line.find(wanted) != std::string::npos) {
        found = current;
        return true;
      }
    }
    return false;
  };
  waitFor(look, timeout);
  return found;
}

// The folder, the configuration and the socket path outlive the kill, which lets restart() come
// back at the same address.
void SoundServer::kill() { shutdown(); }

void SoundServer::restart() {
  // Call kill() first: launch() starts the new processes before its assignments release the old
  // ones, so both would want the same socket. The sinks and sources went with the old server and
  // are made again.
  launch();
  waitUntilReady();
  createLayout();
}

void SoundServer::waitUntilReady() {
  // On PipeWire this needs pipewire-pulse to answer as well, which launch() does not wait for.
  auto ready = [&] { return run({"pactl", "info"}, clientOptions()).exitCode == 0; };
  if (!waitFor(ready, 15s))
    throw std::runtime_error(std::string(toString(kind_)) + " did not start; log in " + dir());
}

// The order matters: "micsink" must be there before the microphone that listens to its monitor,
// and both defaults must exist before they are chosen.
void SoundServer::createLayout() {
  addSink("speakers");
  addSink("micsink");
  addVirtualMic("virtmic", "micsink");
  setDefaultSink("speakers");
  setDefaultSource("virtmic");
}

// ---------------------------------------------------------------------------------------------

PulseAudioServer::PulseAudioServer() : SoundServer(ServerKind::pulseaudio) {
  std::filesystem::create_directories(dir_.file("run"));
  std::filesystem::create_directories(dir_.file("home"));
  // create_directories leaves the mode to the umask, while a runtime folder has to be private to
  // its user.
  chmod(dir_.file("run").c_str(), 0700);
  std::string socket = dir_.file("run/native");
  pulseServer_ = "unix:" + socket;
  // This script is all the daemon loads, so it has no sinks until createLayout() adds them.
  // Anonymous access lets clients connect without the cookie that clientOptions() removes.
  writeFile(dir_.file("default.pa"),
            "load-module module-native-protocol-unix socket=" + socket + " auth-anonymous=1\n");
}

// Each subclass calls shutdown() itself, since the base destructor can no longer reach an
// override. The temporary folder belongs to the base and is removed after the daemon is gone.
PulseAudioServer::~PulseAudioServer() { shutdown(); }

void PulseAudioServer::launch() {
  std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", dir_.file("run")},
                                            {"PULSE_RUNTIME_PATH", dir_.file("run")},
                                            {"HOME", dir_.file("home")}};
  // --daemonize=no keeps the pid that ServerProcess knows, and the negative idle time stops the
  // daemon from exiting while no client is connected.
  daemon_ = std::make_unique<ServerProcess>(
      std::vector<std::string>{"pulseaudio", "-n", "-F", dir_.file("default.pa"), "--daemonize=no",
                               "--exit-idle-time=-1", "--realtime=no", "--high-priority=no",
                               "--log-target=stderr"},
      env, dir_.file("pulseaudio.log"));
}

void PulseAudioServer::shutdown() {
  // An explicit kill() before the reset makes this act like a crash; the ServerProcess destructor
  // alone would send SIGTERM and allow up to 3 s.
  if (daemon_) daemon_->kill();
  daemon_.reset();
}

// ---------------------------------------------------------------------------------------------

PipeWireServer::PipeWireServer() : SoundServer(ServerKind::pipewire) {
  for (const char* d : {"run", "home", "config", "data", "state"})
    std::filesystem::create_directories(dir_.file(d));
  chmod(dir_.file("run").c_str(), 0700);
  std::string busSocket = dir_.file("bus");
  // PULSE_RUNTIME_PATH decides where pipewire-pulse puts its socket, so it must agree with
  // pulseServer_ below and with the path helperOptions() gives.
  env_ = {{"XDG_RUNTIME_DIR", dir_.file("run")},
          {"PIPEWIRE_RUNTIME_DIR", dir_.file("run")},
          {"PULSE_RUNTIME_PATH", dir_.file("run/pulse")},
          {"HOME", dir_.file("home")},
          {"XDG_CONFIG_HOME", dir_.file("config")},
          {"XDG_DATA_HOME", dir_.file("data")},
          {"XDG_STATE_HOME", dir_.file("state")},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + busSocket}};
  pulseServer_ = "unix:" + dir_.file("run/pulse/native");
  // Keep WirePlumber away from real devices: tests see only their own null sinks.
  keepWirePlumberFromDevices(dir_.file("config"));
  // Started once here and not in launch(), so the bus stays up through kill() and restart(), and
  // its address in env_ stays valid.
  bus_ = startSessionBus(busSocket, env_, dir_.file("dbus.log"));
}

// The bus goes last, after the daemons that use it.
PipeWireServer::~PipeWireServer() {
  shutdown();
  bus_.reset();
}

void PipeWireServer::launch() {
  // WirePlumber and pipewire-pulse are both clients of this daemon, so its socket must be there
  // before they start.
  pipewire_ = startPipeWire(env_, dir());
  wireplumber_ = std::make_unique<ServerProcess>(std::vector<std::string>{"wireplumber"}, env_,
                                                 dir_.file("wireplumber.log"));
  pulse_ = std::make_unique<ServerProcess>(std::vector<std::string>{"pipewire-pulse"}, env_,
                                           dir_.file("pipewire-pulse.log"));
}

ScreenSharingPipeWire::ScreenSharingPipeWire() {
  for (const char* d : {"run", "home", "config"}) std::filesystem::create_directories(dir_.file(d));
  chmod(dir_.file("run").c_str(), 0700);
  const std::string bus = dir_.file("bus");
  env_ = {{"XDG_RUNTIME_DIR", dir_.file("run")},
          {"PIPEWIRE_RUNTIME_DIR", dir_.file("run")},
          {"HOME", dir_.file("home")},
          {"XDG_CONFIG_HOME", dir_.file("config")},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus}};
  keepWirePlumberFromDevices(dir_.file("config"));
  bus_ = startSessionBus(bus, env_, dir_.file("dbus.log"));
  pipewire_ = startPipeWire(env_, dir_.path());
}

// Members are destroyed in reverse order of declaration: WirePlumber, pipewire, the bus, and at
// the end the folder that holds their sockets and logs.
ScreenSharingPipeWire::~ScreenSharingPipeWire() = default;

std::optional<std::string> ScreenSharingPipeWire::missingProgram() {
  for (const char* p : {"pipewire", "wireplumber", "dbus-daemon", "pw-cli"})
    if (!haveProgram(p)) return p;
  return std::nullopt;
}

void ScreenSharingPipeWire::startSessionManager() {
  wireplumber_ = std::make_unique<ServerProcess>(std::vector<std::string>{"wireplumber"}, env_,
                                                 dir_.file("wireplumber.log"));
  RunOptions cli;
  cli.env = env_;
  // The daemon has no "default" metadata until the session manager creates it, so its presence
  // shows that WirePlumber has connected and is at work. env_ points pw-cli at this private
  // daemon.
  const auto hasDefaults = [&] {
    return run({"pw-cli", "ls", "Metadata"}, cli).out.find("\"default\"") != std::string::npos;
  };
  if (!waitFor(hasDefaults, 10s))
    throw std::runtime_error("WirePlumber made no \"default\" metadata; log in " + dir_.path());
}

std::optional<pid_t> PipeWireServer::sessionManagerPid() const {
  // Empty between kill() and restart(), because shutdown() resets the pointer.
  if (!wireplumber_) return std::nullopt;
  return wireplumber_->pid();
}

void PipeWireServer::shutdown() {
  // Clients are killed before the daemon they are connected to. Pointers may be null, so this can
  // run twice, as when the destructor follows kill().
  for (auto* p : {&pulse_, &wireplumber_, &pipewire_}) {
    if (*p) (*p)->kill();
    p->reset();
  }
  // pipewire leaves its socket and lock behind when killed; a restart binds anew.
  std::error_code ignored;
  // The error_code overload does not throw when the file is already gone, which matters because
  // the destructor comes through here.
  std::filesystem::remove(dir_.file("run/pipewire-0"), ignored);
  std::filesystem::remove(dir_.file("run/pipewire-0.lock"), ignored);
}

// ---------------------------------------------------------------------------------------------

void writeWav(const std::string& path, const std::vector<float>& mono, int rate, int channels) {
  // One frame holds one sample per channel, at 2 bytes each: 48000 mono samples written to 2
  // channels give 192000 data bytes.
  const auto frames = static_cast<uint32_t>(mono.size());
  const uint32_t dataBytes = frames * static_cast<uint32_t>(channels) * 2;
  std::string out;
  // Shifts write the low byte first, as WAV requires, whatever the byte order of the machine.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  out += "RIFF";
  // The RIFF size leaves out its own 8 bytes: the header is 44 bytes long, so 36 of them count
  // along with the data.
  u32(36 + dataBytes);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * channels * 2));
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  out += "data";
  u32(dataBytes);
  for (float v : mono) {
    // Clamping comes first because a value beyond the range would not fit 16 bits. 1.0 becomes
    // 32767, -1.0 becomes -32767, and 0.5 gives 16383.5, which lround takes to 16384.
    auto s16 = static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767));
    for (int c = 0; c < channels; ++c) u16(static_cast<uint16_t>(s16));
  }
  writeFile(path, out);
}

void writeToneWav(const std::string& path, double frequency, double seconds, int rate, int channels,
                  double amplitude) {
  // The sample count is cut down to a whole number: 0.5 s at 48000 Hz gives 24000. In the loop the
  // product is already a double when divided by `rate`, so nothing is lost to integer division. A
  // 12000 Hz tone at that rate steps through 0, 0.5, 0, -0.5 at the default amplitude.
  std::vector<float> mono(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < mono.size(); ++i)
    mono[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * i / rate));
  writeWav(path, mono, rate, channels);
}

// ---------------------------------------------------------------------------------------------

void SoundServerTest::SetUp() {
  // GTEST_SKIP returns from SetUp(), so server_ stays null and the test body does not run.
  // TearDown() still does, and resetting a null pointer is harmless.
  if (auto missing = SoundServer::missingProgram(GetParam()))
    GTEST_SKIP() << *missing << " is not installed";
  server_ = SoundServer::start(GetParam());
  // The 1 overwrites values already set, both the user's own and those of the previous test.
  // TearDown() leaves the variables in place, so between tests they name a server that is gone and
  // not the user's.
  for (const auto& [k, v] : server_->clientEnv()) setenv(k.c_str(), v.c_str(), 1);
}

void SoundServerTest::TearDown() { server_.reset(); }

}  // namespace qh::test
