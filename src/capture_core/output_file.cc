#include "capture_core/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace qh {

namespace {

// Takes the recording's lock on `fd` without waiting; throws when another recording has it.
void lockFor(const std::filesystem::path& path, int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      FileError inUse(path, OutputFile::kInUse);
      inUse.errorNumber = EBUSY;
      throw inUse;
    }
    throw FileError(path, errno);
  }
}

}  // namespace

OutputFile OutputFile::open(const std::filesystem::path& path) {
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  // Not even opened: a FIFO's reader would see the close as its end.
  if (existed && !S_ISREG(before.st_mode)) throw FileError(path, "not a regular file");
  // Never O_TRUNC here: a file another recording writes, or something that is no file at all,
  // must come through untouched. Without waiting, a FIFO cannot block the open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      throw FileError(path, "not a regular file");
    throw FileError(path, error);
  }
  OutputFile file(path, fd, !existed, false);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileError(path, errno);
  if (!S_ISREG(st.st_mode)) throw FileError(path, "not a regular file");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw FileError(path, errno);
  file.lock_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!file.lock_.valid()) throw FileError(path, errno);
  lockFor(path, fd);
  return file;
}

OutputFile OutputFile::unnamedBeside(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) throw FileError(folder, errno);
  OutputFile file(path, fd, true, true);
  file.lock_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!file.lock_.valid()) throw FileError(path, errno);
  lockFor(path, fd);
  return file;
}

void OutputFile::truncate(int64_t length) {
  while (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) throw FileError(path_, errno);
  }
  if (::lseek(fd_.get(), static_cast<off_t>(length), SEEK_SET) < 0) throw FileError(path_, errno);
}

void OutputFile::closeForWriting() {
  if (!fd_.valid()) return;
  if (::fsync(fd_.get()) != 0) throw FileError(path_, errno);
  if (::close(fd_.release()) != 0) throw FileError(path_, errno);
}

void OutputFile::publish() {
  const int fd = openFd();
  if (::fsync(fd) != 0) throw FileError(path_, errno);
  // A name first, then the rename over the path: the path holds the old file or the new one
  // at every moment. The hidden name is ours alone (the next recording to the path removes one
  // that a crash left between the two calls).
  std::filesystem::path hidden = path_;
  hidden += ".faststart";
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) != 0)
    throw FileError(hidden, errno);
  if (::rename(hidden.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    (void)::unlink(hidden.c_str());  // the rename's error is the one to report
    throw FileError(path_, error);
  }
  unnamed_ = false;
}

void OutputFile::removeIfUnused() noexcept {
  if (!created_ || unnamed_) return;
  const int fd = openFd();
  struct stat mine {
  }, there{};
  if (fd < 0 || ::fstat(fd, &mine) != 0 || mine.st_size != 0) return;
  if (::lstat(path_.c_str(), &there) != 0 || there.st_dev != mine.st_dev ||
      there.st_ino != mine.st_ino)
    return;
  (void)::unlink(path_.c_str());  // best effort: an empty file is all that stays
}

void OutputFile::removeStaleFinish(const std::filesystem::path& path) {
  std::filesystem::path hidden = path;
  hidden += ".faststart";
  const UniqueFd file(
      ::open(hidden.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return;
  const int fd = file.get();
  struct stat st {
  }, there{};
  // Only a regular file that no recording holds: one that is being finished is locked.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::lstat(hidden.c_str(), &there) == 0 && there.st_ino == st.st_ino &&
      there.st_dev == st.st_dev) {
    (void)::unlink(hidden.c_str());  // best effort: it only takes space
  }
}

}  // namespace qh
