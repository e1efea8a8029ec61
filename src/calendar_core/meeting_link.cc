/*
 * Finds the best meeting link in a set of texts and names the platform behind a link or a free
 * text. findMeetingLink collects full URLs and links without a scheme from each text, unwraps
 * redirect links and keeps the one with the highest linkRank. platformFromHost decides which hosts
 * count as meeting hosts, both for ranking and for links without a scheme. Comparisons use
 * lower-cased copies, while the links handed back keep their letter case.
 */
#include "calendar_core/meeting_link.h"

#include <algorithm>
#include <array>

#include "base/unicode_text.h"
#include "calendar_core/meeting_hosts.h"

namespace qh {
namespace {

// substr shortens itself to the text, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The size test must come first: on a shorter text the subtraction would wrap around and substr
// would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is lowered, so the prefix has to be passed in lower case.
bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    if (asciiLower(text[i]) != lowerPrefix[i]) return false;
  }
  return true;
}

// The twelve characters cut from the end of a link; built once, on first use.
bool isTrailingPunctuation(std::string_view character) {
  static const std::array<bool, 128> set = [] {
    std::array<bool, 128> s{};
    for (char c : std::string_view(".,;:!?)]}>'\"")) s[static_cast<unsigned char>(c)] = true;
    return s;
  }();
  // Takes one whole character; anything longer than a byte is refused before the table is indexed.
  return character.size() == 1 && static_cast<unsigned char>(character[0]) < 128 &&
         set[static_cast<unsigned char>(character[0])];
}

// Splits at White_Space code points, dropping empty pieces.
std::vector<std::string_view> splitAtWhiteSpace(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    char32_t c = unicode::nextCodePoint(text, i);
    if (unicode::isWhiteSpace(c)) {
      if (at > start) pieces.push_back(text.substr(start, at - start));
      // nextCodePoint has already moved i past the white space, so the next piece starts behind
      // it.
      start = i;
    }
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

size_t findHttpIgnoringCase(std::string_view text, size_t from) {
  for (size_t i = from; i + 4 <= text.size(); ++i) {
    if (startsWithIgnoringAsciiCase(text.substr(i), "http")) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view toString(Platform platform) {
  switch (platform) {
    case Platform::zoom:
      return "zoom";
    case Platform::googleMeet:
      return "google-meet";
    case Platform::teams:
      return "teams";
    case Platform::inPerson:
      return "in-person";
    case Platform::unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view trimTrailingPunctuation(std::string_view text) {
  while (!text.empty()) {
    std::string_view last = unicode::lastCharacter(text);
    if (!isTrailingPunctuation(last)) break;
    text.remove_suffix(last.size());
  }
  return text;
}

std::vector<std::string> findURLs(std::string_view text) {
  std::vector<std::string> result;
  size_t position = 0;
  while (true) {
    size_t match = findHttpIgnoringCase(text, position);
    if (match == std::string_view::npos) return result;
    std::string_view rest = text.substr(match);
    if (!startsWithIgnoringAsciiCase(rest, "https://") &&
        !startsWithIgnoringAsciiCase(rest, "http://")) {
      // An "http" without "://" behind it, as in "httpd", is stepped over and the search goes on.
      position = match + 4;
      continue;
    }
    size_t end = rest.size();
    for (size_t i = 0; i < rest.size();) {
      size_t at = i;
      char32_t c = unicode::nextCodePoint(rest, i);
      // Quotes and angle brackets end a URL too, so a link inside an HTML attribute stops at its
      // closing quote.
      if (c == '<' || c == '>' || c == '"' || c == 0 || unicode::isWhiteSpace(c)) {
        end = at;
        break;
      }
    }
    std::string_view candidate = trimTrailingPunctuation(rest.substr(0, end));
    if (unicode::characterCount(candidate) > 8) result.emplace_back(candidate);
    // Goes on behind the untrimmed candidate, so a second "http" inside a URL, such as in a
    // redirect's query, is not reported as a link of its own.
    position = std::max(match + 4, match + end);
  }
}

std::vector<std::string> findBareLinks(std::string_view text) {
  std::vector<std::string> result;
  for (std::string_view token : splitAtWhiteSpace(text)) {
    std::string_view trimmed = trimTrailingPunctuation(token);
    std::string lower = unicode::lowercased(trimmed);
    // Links with a scheme are left to findURLs.
    if (lower.find("://") != std::string::npos) continue;
    std::string_view host = std::string_view(lower).substr(0, lower.find('/'));
    if (!isKnownMeetingHost(host)) continue;
    // Something must follow the slash: "zoom.us/" has 8 characters, no more than 7 + 1, and is
    // skipped, while "zoom.us/j/1" has 11 and is kept.
    if (unicode::characterCount(lower) > unicode::characterCount(host) + 1) {
      // Built from the original spelling, not from `lower`, because letter case can matter in a
      // path or query.
      result.push_back("https://" + std::string(trimmed));
    }
  }
  return result;
}

std::optional<std::string> findMeetingLink(const std::vector<std::string_view>& texts) {
  std::optional<std::string> best;
  LinkRank bestRank = 0;
  for (std::string_view text : texts) {
    std::vector<std::string> candidates = findURLs(text);
    std::vector<std::string> bare = findBareLinks(text);
    candidates.insert(candidates.end(), std::make_move_iterator(bare.begin()),
                      std::make_move_iterator(bare.end()));
    for (std::string& candidate : candidates) {
      // The wrapped target replaces the redirect link before ranking, since the redirect's own
      // host would not rank as a meeting. Only one layer is unwrapped.
      std::string link = unwrapSafeLink(candidate).value_or(std::move(candidate));
      LinkRank rank = linkRank(link);
      // Strictly greater, so the first of equally ranked links stays.
      if (rank > 0 && (!best || rank > bestRank)) {
        best = std::move(link);
        bestRank = rank;
      }
    }
    // 2 is the highest rank, so later texts cannot improve on it. With rank 1 the search goes on:
    // a plain service page in the first text gives way to a real meeting link in the notes.
    if (best && bestRank == 2) return best;
  }
  return best;
}

std::optional<std::string> unwrapSafeLink(std::string_view link) {
  auto host = urlHost(link);
  if (!host || !endsWith(*host, safeLinksHostSuffix)) return std::nullopt;
  size_t question = link.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = link.substr(question + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // Tested at the start of a piece, so a parameter such as "myurl=" is not taken. The value is
    // decoded only after splitting, so an escaped "%26" inside it does not end it early.
    if (startsWith(piece, "url=")) return percentDecode(piece.substr(4));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string percentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
      // A '%' without two hex digits behind it falls to the last branch and stays as written.
      // "%2B" gives 2 * 16 + 11 = 43, a real '+', which is not turned into a blank because the
      // output is not read again.
      i += 1;
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 3;
    } else {
      bytes += c;
      i += 1;
    }
  }
  // Checked only once all bytes are there, since one character can span several escapes, as in
  // "%C3%A9".
  return unicode::validUtf8(bytes);
}

std::optional<std::string> urlHost(std::string_view link) {
  std::string lower = unicode::lowercased(link);
  std::string_view rest = lower;
  if (startsWith(rest, "https://")) {
    rest.remove_prefix(8);
  } else if (startsWith(rest, "http://")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  // Cut off first, so that an '@' or ':' in the path or query cannot shift the host.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  std::string_view hostAndPort =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = hostAndPort.substr(0, hostAndPort.find(':'));
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

std::string urlPath(std::string_view link) {
  size_t scheme = link.find("://");
  std::string_view rest = scheme == std::string_view::npos ? link : link.substr(scheme + 3);
  size_t slash = rest.find('/');
  if (rest.empty() || slash == std::string_view::npos) return "";
  std::string_view path = rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  // Lower-cased for comparing prefixes in linkRank, so the result is not fit for rebuilding a
  // link.
  return unicode::lowercased(path);
}

// 2 means the path has the form of a meeting, 1 only that the host is a known service, 0 that the
// link is not considered at all.
LinkRank linkRank(std::string_view link) {
  std::string path = urlPath(link);
  switch (platformFromLink(link)) {
    case Platform::zoom:
      for (std::string_view prefix : {"/j/", "/my/", "/w/", "/s/", "/wc/"}) {
        if (startsWith(path, prefix)) return 2;
      }
      return 1;
    case Platform::googleMeet: {
      std::string_view rest = path;
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      // An empty path or one starting with '_' is a service page; any other path, such as
      // "/abc-defg-hij", is taken for a meeting code.
      return (rest.empty() || rest.front() == '_') ? 1 : 2;
    }
    case Platform::teams:
      return (startsWith(path, "/l/meetup-join") || startsWith(path, "/meet/")) ? 2 : 1;
    case Platform::inPerson:
    case Platform::unknown:
      return 0;
  }
  return 0;
}

namespace {

// Expects a lower-case host without a port. The '.' test keeps out hosts that merely end alike: in
// "us02.zoom.us" index 12 - 7 - 1 = 4 is the dot, in "notzoom.us" index 2 is a 't'.
Platform platformFromHost(std::string_view host) {
  if (host == zoomMeetingHost ||
      (host.size() > zoomMeetingHost.size() && endsWith(host, zoomMeetingHost) &&
       host[host.size() - zoomMeetingHost.size() - 1] == '.')) {
    return Platform::zoom;
  }
  if (host == googleMeetHost) return Platform::googleMeet;
  if (host == teamsWorkHost || host == teamsPersonalHost) return Platform::teams;
  return Platform::unknown;
}

}  // namespace

Platform platformFromLink(std::string_view link) {
  auto host = urlHost(link);
  return host ? platformFromHost(*host) : Platform::unknown;
}

Platform platformFromLink(const std::optional<std::string>& link) {
  return link ? platformFromLink(std::string_view(*link)) : Platform::unknown;
}

bool isKnownMeetingHost(std::string_view host) {
  return platformFromHost(host) != Platform::unknown;
}

// The first hit in this order wins, so a text naming both Zoom and Microsoft Teams gives teams.
// "zoom" also matches inside a longer word.
Platform platformFromText(std::string_view text) {
  std::string lower = unicode::lowercased(text);
  if (lower.find("microsoft teams") != std::string::npos) return Platform::teams;
  if (lower.find("google meet") != std::string::npos) return Platform::googleMeet;
  if (lower.find("zoom") != std::string::npos) return Platform::zoom;
  return Platform::unknown;
}

}  // namespace qh
