/*
 * Answers two questions about the running system from one socket call sequence and a few short
 * file reads: whether something listens on a Unix socket, and whether the process named in a pid
 * file is PulseAudio. The two functions share no state, and a failed step gives false or nothing.
 */
#include "helper/sound_server_probe.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "base/unique_fd.h"

namespace qh {

bool socketAnswers(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit as well: with Linux's 108-byte sun_path, 107 characters pass and
  // 108 do not.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  const int result = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return result == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

namespace {

// The first line of a small file, at most `limit` bytes of it.
std::string firstLine(const std::string& path, std::size_t limit) {
  std::ifstream in(path);
  std::string line(limit, '\0');
  in.read(line.data(), static_cast<std::streamsize>(limit));
  line.resize(static_cast<std::size_t>(in.gcount()));
  return line.substr(0, line.find('\n'));
}

}  // namespace

std::optional<pid_t> runningPulseAudio(const std::string& pidFile) {
  const std::string text = firstLine(pidFile, 32);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole first line must be the number: "812" passes, "812 x" and an empty line do not.
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  if (firstLine("/proc/" + std::to_string(pid) + "/comm", 32) != "pulseaudio") return std::nullopt;
  return pid;
}

}  // namespace qh
