// Private sound servers for tests: a PulseAudio daemon, or PipeWire with WirePlumber and
// pipewire-pulse on a private session bus. Nothing here ever reaches the user's own server:
// every client gets PULSE_SERVER explicitly, and autospawn is off.
//
// Every server starts with the same layout:
//   sink "speakers"  (default sink), 48 kHz stereo null sink
//   sink "micsink"   a null sink whose monitor feeds
//   source "virtmic" (default source), the virtual microphone (module-remap-source)
// so a test plays into "micsink" to speak into the microphone.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace qh::test {

enum class ServerKind { pulseaudio, pipewire };
const char* toString(ServerKind kind);
inline void PrintTo(ServerKind kind, std::ostream* os) { *os << toString(kind); }

// A process started with its output in a log file, stopped by pid.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                const std::string& logPath);
  ~ServerProcess();  // stop()
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM, then SIGKILL after a grace period; reaps. Safe to call twice.
  void stop();
  void kill();  // SIGKILL at once, reaps

 private:
  pid_t pid_ = -1;
};

class SoundServer {
 public:
  virtual ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Starts a server of `kind` with the layout above. Throws std::runtime_error with the reason
  // when it cannot start. `missingProgram` says which program is not installed, if any.
  static std::unique_ptr<SoundServer> start(ServerKind kind);
  static std::optional<std::string> missingProgram(ServerKind kind);

  ServerKind kind() const { return kind_; }
  // The PULSE_SERVER value ("unix:/.../native").
  const std::string& pulseServer() const { return pulseServer_; }
  // Environment for clients: PULSE_SERVER and a client config without autospawn.
  std::map<std::string, std::string> clientEnv() const;
  RunOptions clientOptions() const;
  // Options for the helper under test. On PipeWire without PULSE_SERVER, so that a recording
  // finds PipeWire's own socket (and the pulse server where libpulse looks by default); on
  // PulseAudio with PULSE_SERVER and no PipeWire socket to find.
  RunOptions helperOptions() const;

  // pactl against this server; throws when it fails.
  std::string pactl(const std::vector<std::string>& args);
  // Adds a null sink (48 kHz stereo); returns its module index.
  std::string addSink(const std::string& name);
  // Adds a virtual microphone on `sink`'s monitor.
  std::string addVirtualMic(const std::string& name, const std::string& sink);
  void setDefaultSink(const std::string& name);
  void setDefaultSource(const std::string& name);

  // paplay of a file into `sink` (default sink when empty); extra args are passed on
  // (e.g. "--property=application.id=vendor.meet").
  std::unique_ptr<Child> play(const std::string& file, const std::string& sink = "",
                              const std::vector<std::string>& extra = {});
  // Any client program (pacat, parec, ...) with this server's environment.
  std::unique_ptr<Child> client(const std::vector<std::string>& argv);

  // The sink-input index of the stream whose application.process.id is `pid`, waiting up to
  // `timeout` for it to appear.
  std::optional<uint32_t> waitForSinkInput(pid_t pid, std::chrono::milliseconds timeout);

  // Kills the server at once (SIGKILL), as a crash would.
  void kill();
  // Starts it again on the same socket, with the same layout.
  void restart();

  const std::string& dir() const { return dir_.path(); }

  // The session manager that links new streams (WirePlumber), for servers that have one.
  virtual std::optional<pid_t> sessionManagerPid() const { return std::nullopt; }

 protected:
  explicit SoundServer(ServerKind kind);
  virtual void launch() = 0;
  virtual void shutdown() = 0;
  void waitUntilReady();
  void createLayout();

  ServerKind kind_;
  TempDir dir_;
  std::string pulseServer_;
  std::string clientConf_;
};

class PulseAudioServer final : public SoundServer {
 public:
  PulseAudioServer();
  ~PulseAudioServer() override;

 private:
  void launch() override;
  void shutdown() override;
  std::unique_ptr<ServerProcess> daemon_;
};

class PipeWireServer final : public SoundServer {
 public:
  PipeWireServer();
  ~PipeWireServer() override;
  std::optional<pid_t> sessionManagerPid() const override;

 private:
  void launch() override;
  void shutdown() override;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ServerProcess> bus_, pipewire_, wireplumber_, pulse_;
};

// PipeWire as a desktop runs it beside PulseAudio for screen sharing: its own bus and runtime
// folder and no audio device; startSessionManager() adds WirePlumber, kept from devices as
// PulseAudio keeps it, and waits (at most 10 s) for its "default" metadata. Throws
// std::runtime_error when a part does not start.
class ScreenSharingPipeWire {
 public:
  ScreenSharingPipeWire();
  ~ScreenSharingPipeWire();
  ScreenSharingPipeWire(const ScreenSharingPipeWire&) = delete;
  ScreenSharingPipeWire& operator=(const ScreenSharingPipeWire&) = delete;
  // Which program it needs is not installed, if any.
  static std::optional<std::string> missingProgram();
  void startSessionManager();
  std::string socket() const { return dir_.file("run/pipewire-0"); }

 private:
  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ServerProcess> bus_, pipewire_, wireplumber_;
};

// A 16-bit WAV of `mono` (nominally within -1 ... 1) on every channel.
void writeWav(const std::string& path, const std::vector<float>& mono, int rate = 48000,
              int channels = 2);
// A 16-bit WAV of a sine tone on every channel (silence when frequency is 0).
void writeToneWav(const std::string& path, double frequency, double seconds, int rate = 48000,
                  int channels = 2, double amplitude = 0.5);

// A test that runs against both servers:
//   class MyTest : public SoundServerTest {};
//   TEST_P(MyTest, Works) { server().pulseServer(); ... }
//   QH_SOUND_SERVER_TESTS(MyTest);
// SetUp starts the server (skipping when its programs are missing) and sets PULSE_SERVER in
// this process too, so that libpulse in the test never falls back to the user's server.
class SoundServerTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override;
  void TearDown() override;
  SoundServer& server() { return *server_; }

 private:
  std::unique_ptr<SoundServer> server_;
};

std::string serverKindName(const ::testing::TestParamInfo<ServerKind>& info);

}  // namespace qh::test

#define QH_SOUND_SERVER_TESTS(Suite)                                                           \
  INSTANTIATE_TEST_SUITE_P(                                                                    \
      Servers, Suite,                                                                          \
      ::testing::Values(::qh::test::ServerKind::pulseaudio, ::qh::test::ServerKind::pipewire), \
      ::qh::test::serverKindName)
