/*
 * Finds the desktop application a process belongs to by parsing text under procRoot. forPid asks
 * the Flatpak info file first and turns to the cgroup text when that yields no name; fromCgroup
 * cuts out the path and hands its components to fromUnitName, which does the systemd decoding. The
 * parsers work on views into the caller's text and copy only the final id. Failure at any stage is
 * nullopt, and no state is kept between calls.
 */
#include "platform/proc/app_id.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace qh::AppId {

namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// systemd's unit-name escaping: "\xHH" stands for one byte.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs all four characters of an escape, so a cut-off or malformed one is copied literally.
    // "\x2d" gives 2 * 16 + 13 = 45, a dash.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hexDigit(s[i + 2]) >= 0 &&
        hexDigit(s[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 2]) * 16 + hexDigit(s[i + 3])));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    // Without a further separator the count is npos, which takes the rest. Empty input therefore
    // yields one empty part.
    parts.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> fromFlatpakInfo(std::string_view text) {
  bool inApplication = false;
  for (auto line : split(text, '\n')) {
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inApplication = line == "[Application]";
      continue;
    }
    if (!inApplication) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != "name") continue;
    auto value = trim(line.substr(eq + 1));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> fromUnitName(std::string_view unit) {
  if (unit.substr(0, 4) != "app-") return std::nullopt;
  bool scope = endsWith(unit, ".scope");
  bool service = endsWith(unit, ".service");
  if (!scope && !service) return std::nullopt;
  // Drops "app-" (4) and ".scope" (6) or ".service" (8). Prefix and suffix cannot overlap, so the
  // length never wraps below zero.
  std::string_view body = unit.substr(4, unit.size() - 4 - (scope ? 6 : 8));
  if (service) body = body.substr(0, body.find('@'));
  // Dashes inside the id are escaped, so the dash-separated parts are
  // [launcher,] id [, random] with the random part only on scopes.
  auto parts = split(body, '-');
  // "app-gnome-org.example.Foo-1234.scope" splits into gnome, org.example.Foo and 1234; dropping
  // the last leaves the id at the back.
  if (scope) {
    if (parts.size() < 2) return std::nullopt;
    parts.pop_back();
  }
  if (parts.empty() || parts.size() > 2 || parts.back().empty()) return std::nullopt;
  // Decoded only after the split, or an escaped dash in the id would count as a separator.
  return unescape(parts.back());
}

std::optional<std::string> fromCgroup(std::string_view text) {
  for (auto line : split(text, '\n')) {
    // "hierarchy-ID:controllers:path"; the unified hierarchy is "0::/...".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Searches for the second colon from the left, since the path itself may contain colons.
    colon = line.find(':', colon + 1);
    if (colon == std::string_view::npos) continue;
    auto components = split(trim(line.substr(colon + 1)), '/');
    // Walks from the leaf upwards, so a nested non-app cgroup is skipped and the innermost app
    // unit wins.
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
      if (auto id = fromUnitName(*it)) return id;
    }
  }
  return std::nullopt;
}

std::optional<std::string> forPid(pid_t pid, const std::string& procRoot) {
  if (pid <= 0) return std::nullopt;
  std::string base = procRoot + "/" + std::to_string(pid);
  // /proc/PID/root shows the file system as the process sees it, so a sandboxed process's own info
  // file is read.
  if (auto info = readFile(base + "/root/.flatpak-info")) {
    if (auto id = fromFlatpakInfo(*info)) return id;
  }
  if (auto cgroup = readFile(base + "/cgroup")) return fromCgroup(*cgroup);
  return std::nullopt;
}

std::optional<std::string> executablePath(pid_t pid, const std::string& procRoot) {
  if (pid <= 0) return std::nullopt;
  std::error_code error;
  auto path = std::filesystem::read_symlink(procRoot + "/" + std::to_string(pid) + "/exe", error);
  if (error) return std::nullopt;
  return path.string();
}

}  // namespace qh::AppId
