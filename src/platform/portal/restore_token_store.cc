/*
 * Keeps one restore token in one small file of the user's. forUser() works out the path, load()
 * reads the file back and treats whatever is unusable as no token, and save() writes a sibling
 * file and renames it over the old one, so a reader sees either the old token or the new. Both
 * directions pass through plausible(), so what save() accepts, load() accepts again.
 */
#include "platform/portal/restore_token_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/write_all.h"

namespace qh::portal {
namespace {

constexpr size_t kMaxToken = 512;

// Takes the error number as an argument because building the strings may change errno.
std::runtime_error failure(const std::string& what, const std::filesystem::path& path, int err) {
  return std::runtime_error(what + " " + path.string() + " failed (" + std::strerror(err) + ")");
}

// Creates `dir` and its missing parents; the ones made here are mode 0700.
void makeFolders(const std::filesystem::path& dir) {
  // Ends the recursion for a relative path: "a/b" goes to "a", then to the empty path.
  if (dir.empty()) return;
  struct stat st {};
  // The deepest existing folder stops the climb; the missing ones are then made from there
  // downwards. stat follows links, so a link to a folder counts as one.
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw failure("mkdir", dir, ENOTDIR);
    return;
  }
  makeFolders(dir.parent_path());
  // EEXIST means another process made the folder since the stat above.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw failure("mkdir", dir, errno);
}

}  // namespace

std::optional<RestoreTokenStore> RestoreTokenStore::forUser() {
  std::filesystem::path state;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  // The base-directory rules ignore a relative value.
  if (xdg && xdg[0] == '/') {
    state = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string homeDir = home && home[0] == '/' ? home : "";
    if (homeDir.empty()) {
      // Without a usable HOME the password database decides, again with an absolute path only.
      if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        homeDir = pw->pw_dir;
    }
    if (homeDir.empty()) return std::nullopt;
    state = std::filesystem::path(homeDir) / ".local" / "state";
  }
  return RestoreTokenStore(state / "quillon-helper" / "screencast-restore-token");
}

bool RestoreTokenStore::plausible(const std::string& token) {
  if (token.empty() || token.size() > kMaxToken) return false;
  // Unsigned, so that bytes from 0x80 up compare as large values and are refused. What passes is
  // 0x21 to 0x7e.
  for (unsigned char c : token)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

std::optional<std::string> RestoreTokenStore::load() const {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a link. The checks
  // below use the open descriptor, so they hold for the very file that is read.
  const int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> token;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
    // Room for 512 characters, the newline and one byte more. A longer file fills all 514 bytes,
    // leaves at least 513 after the newline is dropped, and so fails plausible().
    char buf[kMaxToken + 2];
    size_t got = 0;
    for (;;) {
      const ssize_t n = read(fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == sizeof buf) break;
    }
    std::string text(buf, got);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (plausible(text)) token = std::move(text);
  }
  close(fd);
  return token;
}

void RestoreTokenStore::save(const std::string& token) const {
  if (!plausible(token)) throw std::runtime_error("not a restore token");
  makeFolders(file_.parent_path());
  // In the same folder as the target, since rename replaces a file atomically only within one file
  // system.
  std::filesystem::path temp = file_;
  temp += ".new";
  // A leftover of an interrupted save is ours to replace.
  unlink(temp.c_str());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw failure("open", temp, errno);
  const std::string text = token + "\n";
  // Holds the first failure: later steps are skipped once it is set, except close, which must
  // always run.
  int err = 0;
  // fchmod: the mode given to open is cut down by the umask, never widened, but say it anyway.
  if (fchmod(fd, 0600) != 0) err = errno;
  if (err == 0) {
    // Cleared first so that a failed write that set no errno is reported as EIO and not as a stale
    // error.
    errno = 0;
    if (!writeAll(fd, text)) err = errno != 0 ? errno : EIO;
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), file_.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    throw failure("writing", file_, err);
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  const int dir = open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
}

void RestoreTokenStore::clear() const {
  if (unlink(file_.c_str()) != 0 && errno != ENOENT) throw failure("unlink", file_, errno);
}

}  // namespace qh::portal
