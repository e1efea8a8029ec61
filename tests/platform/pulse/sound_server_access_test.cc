/*
 * Points PULSE_SERVER at a socket path in a new directory where nothing listens, and checks that
 * the access probe reports unreachable, with no source, in under two seconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/permission_state.h"
#include "tests/support/subprocess.h"

namespace qh {
namespace {

TEST(SoundServerAccess, NoServerIsUnreachableAtOnceAndStartsNone) {
  test::TempDir dir;
  const std::string socket = "unix:" + dir.file("no-server");
  setenv("PULSE_SERVER", socket.c_str(), 1);
  const auto begin = std::chrono::steady_clock::now();
  const auto access = probeSoundServerAccess();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_EQ(access.connection, SoundServerAccess::Connection::unreachable);
  EXPECT_FALSE(access.hasSource);
}

}  // namespace
}  // namespace qh
