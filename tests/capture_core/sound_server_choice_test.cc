#include "capture_core/sound_server_choice.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(SoundServerChoiceTest, TheSocketToAskOrWhyNotTable) {
  using Env = SoundServerEnvironment;
  const auto none = std::nullopt;
  struct Case {
    Env environment;
    std::optional<std::string> path;
    std::string reason;
  };
  const Case cases[] = {
      // The default socket in the runtime folder.
      {Env{none, none, none, "/run/user/1000", false}, "/run/user/1000/pipewire-0", ""},
      {Env{none, none, none, "/run/user/1000/", false}, "/run/user/1000/pipewire-0", ""},
      // PIPEWIRE_RUNTIME_DIR comes before XDG_RUNTIME_DIR; PIPEWIRE_REMOTE names the socket.
      {Env{none, none, "/tmp/pw", "/run/user/1000", false}, "/tmp/pw/pipewire-0", ""},
      {Env{none, "pipewire-1", none, "/run/user/1000", false}, "/run/user/1000/pipewire-1", ""},
      {Env{none, "/srv/pw/socket", none, none, false}, "/srv/pw/socket", ""},
      // Empty values count as unset.
      {Env{"", "", "", "/run/user/1000", false}, "/run/user/1000/pipewire-0", ""},
      // PULSE_SERVER names the server: the pulse protocol, whatever else is there.
      {Env{"unix:/tmp/pulse/native", "/srv/pw/socket", none, "/run/user/1000", false}, none,
       "PULSE_SERVER is set"},
      // Voice processing stays on the pulse protocol.
      {Env{none, none, none, "/run/user/1000", true}, none, "voice processing"},
      // Nowhere to look for the socket.
      {Env{none, none, none, none, false}, none, "no runtime folder for PipeWire's socket"},
      {Env{none, "pipewire-0", none, "relative/dir", false}, none,
       "no runtime folder for PipeWire's socket"},
  };
  for (const auto& c : cases) {
    const NativeSocket socket = pipewireSocketFor(c.environment);
    EXPECT_EQ(socket.path, c.path) << c.environment.runtimeDir.value_or("-");
    EXPECT_EQ(socket.reason, c.reason) << c.environment.runtimeDir.value_or("-");
  }
}

TEST(SoundServerChoiceTest, ThePulseAudioPidFileTable) {
  const auto none = std::nullopt;
  struct Case {
    std::optional<std::string> pulseRuntimePath, runtimeDir, pidFile;
  };
  const Case cases[] = {
      {none, "/run/user/1000", "/run/user/1000/pulse/pid"},
      // PULSE_RUNTIME_PATH is where the daemon keeps it instead.
      {"/tmp/pa", "/run/user/1000", "/tmp/pa/pid"},
      {"", "/run/user/1000", "/run/user/1000/pulse/pid"},
      {none, none, none},
      {"relative", none, none},
      {none, "relative", none},
  };
  for (const auto& c : cases) {
    SoundServerEnvironment environment;
    environment.pulseRuntimePath = c.pulseRuntimePath;
    environment.runtimeDir = c.runtimeDir;
    EXPECT_EQ(pulseAudioPidFileFor(environment), c.pidFile)
        << c.pulseRuntimePath.value_or("-") << " " << c.runtimeDir.value_or("-");
  }
}

}  // namespace
}  // namespace qh
