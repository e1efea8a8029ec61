#include "base/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "base/unique_fd.h"

namespace qh {
namespace {

std::string contents(int fd) {
  std::string text(64, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

// Appends go on from the position; a write at an offset lands there and leaves the position
// where it was, so the next append follows the last one.
TEST(WriteAll, AppendsAtThePositionAndWritesAtAnOffsetWithoutMovingIt) {
  char name[] = "/tmp/qh-write-all-XXXXXX";
  UniqueFd fd(::mkstemp(name));
  ASSERT_TRUE(fd.valid());
  ::unlink(name);
  ASSERT_TRUE(writeAll(fd.get(), "header--"));
  ASSERT_TRUE(writeAll(fd.get(), "data", 4));
  ASSERT_TRUE(writeAllAt(fd.get(), "HEAD", 4, 0));
  ASSERT_TRUE(writeAll(fd.get(), std::string_view("+more")));
  EXPECT_EQ(contents(fd.get()), "HEADer--data+more");
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 17);
  // Past the end: the gap reads as zeros.
  ASSERT_TRUE(writeAllAt(fd.get(), "!", 1, 19));
  EXPECT_EQ(contents(fd.get()), std::string("HEADer--data+more\0\0!", 20));
}

TEST(WriteAll, AFailedWriteSaysWhyInErrno) {
  struct Case {
    const char* name;
    int fd;
    int error;
  };
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  UniqueFd reader(pipeFds[0]), writer(pipeFds[1]);
  reader.reset();  // nobody reads: the write fails with EPIPE (SIGPIPE ignored below)
  UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const Case cases[] = {
      {"a closed descriptor", -1, EBADF},
      {"a pipe without a reader", writer.get(), EPIPE},
      {"a descriptor open for reading", readOnly.get(), EBADF},
  };
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_FALSE(writeAll(c.fd, "x", 1)) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
  errno = 0;
  EXPECT_FALSE(writeAllAt(writer.get(), "x", 1, 0)) << "a pipe has no offsets";
  EXPECT_EQ(errno, ESPIPE);
  ::sigaction(SIGPIPE, &before, nullptr);
}

TEST(UniqueFd, ClosesWhatItHoldsAndNotWhatItGaveBack) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);
    UniqueFd moved = std::move(a);
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    EXPECT_EQ(b.release(), fds[1]);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the moved-to owner closed it";
  EXPECT_NE(::fcntl(fds[1], F_GETFD), -1) << "a released descriptor stays open";
  ::close(fds[1]);
}

}  // namespace
}  // namespace qh
