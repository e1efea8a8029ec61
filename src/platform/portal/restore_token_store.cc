#include "platform/portal/restore_token_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// What is wrong with the folder open as `fd` for keeping a grant in it: it must be this user's
// own and writable by nobody else, as ssh wants of its folder. Nothing when it is fine.
std::optional<std::string> folderFault(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::string("cannot be examined (") + std::strerror(errno) + ")";
  if (!S_ISDIR(st.st_mode)) return std::string("is not a folder");
  if (st.st_uid != geteuid())
    return "is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
           std::to_string(geteuid()) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("can be written by others (mode ") + mode + ")";
  }
  return std::nullopt;
}

// The token's folder, opened without following a link, when it is fit to keep a grant in:
// the descriptor, or -1 with the reason in `why` (empty when the folder does not exist).
int openFolder(const std::filesystem::path& dir, std::string* why) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      why->clear();
    } else if (err == ELOOP || err == ENOTDIR) {
      struct stat st {};
      *why = lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? "is a symbolic link"
                                                                 : "is not a folder";
    } else {
      *why = std::string("cannot be opened (") + std::strerror(err) + ")";
    }
    return -1;
  }
  if (auto fault = folderFault(fd)) {
    close(fd);
    *why = *fault;
    return -1;
  }
  return fd;
}

std::string folderText(const std::filesystem::path& dir, const std::string& fault) {
  return "the folder " + dir.string() + " " + fault;
}

}  // namespace

std::optional<RestoreTokenStore> RestoreTokenStore::forUser(const char* name) {
  std::filesystem::path state;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  // The base-directory rules ignore a relative value.
  if (xdg && xdg[0] == '/') {
    state = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string homeDir = home && home[0] == '/' ? home : "";
    if (homeDir.empty()) {
      if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        homeDir = pw->pw_dir;
    }
    if (homeDir.empty()) return std::nullopt;
    state = std::filesystem::path(homeDir) / ".local" / "state";
  }
  return RestoreTokenStore(state / "quillon-helper" / name);
}

bool RestoreTokenStore::plausible(const std::string& token) {
  if (token.empty() || token.size() > kMaxToken) return false;
  // Unsigned, so that bytes from 0x80 up compare as large values and are refused. What passes is
  // 0x21 to 0x7e.
  for (unsigned char c : token)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

std::optional<std::string> RestoreTokenStore::folderProblem() const {
  std::string why;
  const int dir = openFolder(file_.parent_path(), &why);
  if (dir >= 0) {
    close(dir);
    return std::nullopt;
  }
  if (why.empty()) return std::nullopt;
  return folderText(file_.parent_path(), why);
}

std::optional<std::string> RestoreTokenStore::load() const {
  std::string why;
  const int dir = openFolder(file_.parent_path(), &why);
  if (dir < 0) return std::nullopt;
  const int fd =
      openat(dir, file_.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  close(dir);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> token;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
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
  const std::filesystem::path folder = file_.parent_path();
  makeFolders(folder);
  std::string why;
  const int dir = openFolder(folder, &why);
  if (dir < 0) {
    if (why.empty()) throw failure("opening", folder, ENOENT);
    throw std::runtime_error(folderText(folder, why));
  }
  const std::string name = file_.filename().string();
  const std::string temp = name + ".new";
  // A leftover of an interrupted save is ours to replace.
  unlinkat(dir, temp.c_str(), 0);
  const int fd =
      openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    close(dir);
    throw failure("open", folder / temp, err);
  }
  const std::string text = token + "\n";
  int err = 0;
  // fchmod: the mode given to open is cut down by the umask, never widened, but say it anyway.
  if (fchmod(fd, 0600) != 0) err = errno;
  if (err == 0) {
    errno = 0;
    if (!writeAll(fd, text)) err = errno != 0 ? errno : EIO;
  }
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && renameat(dir, temp.c_str(), dir, name.c_str()) != 0) err = errno;
  if (err != 0) {
    unlinkat(dir, temp.c_str(), 0);
    close(dir);
    throw failure("writing", file_, err);
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  (void)fsync(dir);
  close(dir);
}

void RestoreTokenStore::clear() const {
  std::string why;
  const int dir = openFolder(file_.parent_path(), &why);
  if (dir < 0) {
    if (why.empty()) return;  // no folder, no token
    throw std::runtime_error(folderText(file_.parent_path(), why));
  }
  const int err = unlinkat(dir, file_.filename().c_str(), 0) != 0 ? errno : 0;
  close(dir);
  if (err != 0 && err != ENOENT) throw failure("unlink", file_, err);
}

}  // namespace qh::portal
