/*
 * Probes real sockets and pid files in a temporary directory, to show that a file being there is
 * not taken for a running sound server.
 */
#include "helper/sound_server_probe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "base/unique_fd.h"
#include "tests/support/subprocess.h"

namespace qh {
namespace {

TEST(SoundServerProbe, ASocketAnswersOnlyWhileSomebodyListens) {
  test::TempDir dir;
  const std::string path = dir.file("server");
  EXPECT_FALSE(socketAnswers(path));
  // The same path is asked again after each step: bind creates the file, listen lets connections
  // in, and closing ends them without removing the file.
  UniqueFd server(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_FALSE(socketAnswers(path)) << "bound, not listening";
  ASSERT_EQ(listen(server.get(), 4), 0);
  EXPECT_TRUE(socketAnswers(path));
  server.reset();
  EXPECT_FALSE(socketAnswers(path)) << "the listener is gone, its file stays";
  // A name of 200 characters cannot fit in sun_path, which holds 108 bytes on Linux.
  EXPECT_FALSE(socketAnswers(dir.file(std::string(200, 'x'))));
}

// Only a pid file naming a live PulseAudio counts; the live case is the end-to-end test's.
TEST(SoundServerProbe, APidFileCountsOnlyForALivePulseAudio) {
  test::TempDir dir;
  const std::string pidFile = dir.file("pid");
  EXPECT_EQ(runningPulseAudio(pidFile), std::nullopt) << "no file";
  // The first text names a live process, this test itself, which is not PulseAudio; the long run
  // of nines overflows even 64 bits.
  for (const std::string& text :
       {std::to_string(getpid()) + "\n", std::string("0\n"), std::string("-5\n"),
        std::string("12ab\n"), std::string(""), std::string("99999999999999999999\n"),
        std::string(100000, '7')}) {
    // The temporary stream closes as the statement ends, so the text is in the file before the
    // probe reads it.
    std::ofstream(pidFile, std::ios::trunc) << text;
    EXPECT_EQ(runningPulseAudio(pidFile), std::nullopt) << text.substr(0, 30);
  }
}

}  // namespace
}  // namespace qh
