/*
 * Works on paths as plain strings; only the working-directory query asks the system. The functions
 * don't call each other, so a normalised absolute path takes the directory query, then the
 * joining, then the component clean-up. Escaping is separate and meant for display.
 */
#include "capture_core/path_text.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/unicode_text.h"

namespace qh::PathText {

std::string absolute(std::string_view path, std::string_view workingDir) {
  if ((!path.empty() && path.front() == '/') || workingDir.empty()) return std::string(path);
  std::string result(workingDir);
  // A working directory of "/" already ends in a slash, so "a" gives "/a", not "//a".
  if (result.empty() || result.back() != '/') result.push_back('/');
  result.append(path);
  return result;
}

std::string standardised(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." can't be cancelled by the next one: "a/../../b" drops "a", keeps the second
      // ".." and gives "../b", while "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string result;
  if (rooted) result.push_back('/');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result.push_back('/');
    result.append(parts[i]);
  }
  if (result.empty()) result.push_back('.');
  return result;
}

std::string workingDirectory() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string();
}

std::string escapedBytes(std::string_view path) {
  std::string out;
  size_t at = 0;
  while (at < path.size()) {
    const auto lead = static_cast<unsigned char>(path[at]);
    // The length is only a guess from the lead byte; a stray continuation byte gets 2 and then
    // fails validation.
    const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const std::string_view sequence = path.substr(at, length);
    if (sequence.size() == length && unicode::isValidUtf8(sequence)) {
      out += sequence;
      at += length;
      continue;
    }
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", lead);
    out += hex;
    // Only one byte is skipped, so C3 41 becomes "\xC3" followed by an intact "A".
    ++at;
  }
  return out;
}

}  // namespace qh::PathText
