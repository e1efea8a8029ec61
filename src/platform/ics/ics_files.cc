/*
 * Finds calendar files and prepares their text for two ways of reading. For a whole read,
 * repairNesting evens out the BEGIN and END lines in place, and calendarsIn picks the calendars
 * from the parsed tree. For a streamed read, plainCalendarAround scans the file once and either
 * returns the text around the events or declines, and keptInStream then picks the event lines
 * worth an early parse. Both scans track the open components, the first by depth alone, the second
 * by name as well.
 */
#include "platform/ics/ics_files.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>

#include "base/diagnostics.h"
#include "base/unicode_text.h"

namespace qh::ical {
namespace {

namespace fs = std::filesystem;

enum class Marker { none, begin, end };

// Whether the content line from `at` is a BEGIN or END line, its name read as libical reads it:
// up to ':' or ';', in any case, across folds.
Marker markerAt(std::string_view text, size_t at) {
  char name[6];
  size_t n = 0;
  for (size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      // A fold: the line goes on after the line break and one blank or tab.
      size_t next = i + (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1);
      if (next < text.size() && (text[next] == ' ' || text[next] == '\t')) {
        // The loop's own step then passes the blank, so "BE", a fold and "GIN:" read as BEGIN.
        i = next;
        continue;
      }
      return Marker::none;
    }
    if (c == ':' || c == ';') {
      std::string_view word(name, n);
      if (word == "BEGIN") return Marker::begin;
      if (word == "END") return Marker::end;
      return Marker::none;
    }
    if (n == sizeof name) return Marker::none;
    // Clearing this bit upper-cases letters; no character but a letter can turn into one of BEGIN
    // or END this way.
    name[n++] = static_cast<char>(c & ~0x20);
  }
  return Marker::none;
}

bool isIcsFile(const fs::path& path) {
  return unicode::lowercased(path.extension().string()) == ".ics";
}

}  // namespace

// With eight components open, a ninth BEGIN starts a cut at skipDepth 9. A tenth inside it only
// raises the depth and is not counted in `cut`; the END met at depth 9 ends the cut. Text between
// cuts is copied to `kept`, and a text that needs no repair is left untouched.
NestingRepair repairNesting(std::string& text) {
  NestingRepair repair;
  std::string kept;
  size_t depth = 0, skipFrom = std::string::npos, skipDepth = 0;
  size_t copiedTo = 0;
  bool changed = false;
  for (size_t at = 0; at < text.size();) {
    size_t next = text.find('\n', at);
    next = next == std::string::npos ? text.size() : next + 1;
    // A line that begins with a blank continues the one above, so an "END:" there closes nothing.
    if (text[at] != ' ' && text[at] != '\t') {
      Marker marker = markerAt(text, at);
      if (marker == Marker::begin) {
        ++depth;
        if (depth > kMaxNesting && skipFrom == std::string::npos) {
          if (!changed) kept.reserve(text.size());
          changed = true;
          kept.append(text, copiedTo, at - copiedTo);
          skipFrom = at;
          skipDepth = depth;
          ++repair.cut;
        }
      } else if (marker == Marker::end && depth > 0) {
        // Compared before the depth goes down, so that the END line of the cut component is
        // dropped with it.
        if (skipFrom != std::string::npos && depth == skipDepth) {
          skipFrom = std::string::npos;
          copiedTo = next;
        }
        --depth;
      }
    }
    at = next;
  }
  // Components open inside an unfinished cut vanish with its text; only those around it, skipDepth
  // - 1 of them, still need an END.
  repair.closed = skipFrom != std::string::npos ? skipDepth - 1 : depth;
  if (!changed && repair.closed == 0) return repair;
  if (changed) {
    if (skipFrom == std::string::npos) kept.append(text, copiedTo, std::string::npos);
    text = std::move(kept);
  }
  if (repair.closed > 0) {
    // Without a line break the first added END would run on from the last line.
    if (!text.empty() && text.back() != '\n') text += "\r\n";
    for (size_t i = 0; i < repair.closed; ++i) text += "END:X-UNCLOSED\r\n";
  }
  return repair;
}

// The pointers still belong to the tree of `root` and are valid only as long as it is.
std::vector<icalcomponent*> calendarsIn(icalcomponent* root) {
  std::vector<icalcomponent*> out;
  if (icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT) {
    out.push_back(root);
  } else if (icalcomponent_isa(root) == ICAL_XROOT_COMPONENT) {
    for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT); c;
         c = icalcomponent_get_next_component(root, ICAL_VCALENDAR_COMPONENT)) {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<fs::path> icsFiles(const fs::path& path) {
  std::error_code ec;
  // A path that is missing or cannot be examined also comes back as it is, whatever its extension.
  if (!fs::is_directory(path, ec)) return {path};
  std::vector<fs::path> files;
  auto options = fs::directory_options::skip_permission_denied |
                 fs::directory_options::follow_directory_symlink;
  // Linked folders are followed (a calendar may be linked in), each real folder once, so a
  // link back up the tree ends instead of repeating it.
  std::set<fs::path> seen = {fs::canonical(path, ec)};
  for (fs::recursive_directory_iterator it(path, options, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) {
      // A folder already seen under its real path is not entered again; this must be set before
      // the iterator moves on.
      if (!seen.insert(fs::canonical(it->path(), typeError)).second) it.disable_recursion_pending();
    } else if (isIcsFile(it->path()) && it->is_regular_file(typeError)) {
      files.push_back(it->path());
    }
  }
  if (ec) diagnostic("calendar: could not search all of " + path.string() + ": " + ec.message());
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool onlyLineBreaks(std::string_view text) {
  return text.find_first_not_of("\r\n") == std::string_view::npos;
}

std::string_view firstLineOf(const ContentLine& content) {
  std::string_view line = content.text.substr(0, content.firstSize);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// The stack must match name for name, and anything unusual gives nothing rather than a guess. The
// result holds the calendar's own lines and its time zones, from BEGIN:VCALENDAR to END:VCALENDAR.
std::optional<std::string> plainCalendarAround(int fd, uint64_t size) {
  std::string common;
  std::vector<std::string> stack;  // names of the open components
  bool ended = false;
  ContentLineReader lines(fd, 0, size);
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return (x | 0x20) == (y | 0x20);
           });
  };
  // Lines of the calendar itself and of its time zones; other components are not needed.
  auto keep = [&] { return stack.size() == 1 || (stack.size() > 1 && stack[1] == "VTIMEZONE"); };
  for (ContentLine line; lines.next(line);) {
    if (line.tooLong) continue;
    std::string_view text = line.text;
    if (ended) {
      if (!onlyLineBreaks(text)) return std::nullopt;
      continue;
    }
    std::string_view content = firstLineOf(line);
    bool begins = startsWith(content, "BEGIN:"), ends = startsWith(content, "END:");
    if (!begins && !ends) {
      // BEGIN and END in another spelling (lower case, parameters) are not handled here.
      char first = content.empty() ? ' ' : static_cast<char>(content.front() | 0x20);
      // A cheap test first, so that few lines have their name searched and compared.
      if (first == 'b' || first == 'e') {
        std::string_view word = content.substr(0, content.find_first_of(":;"));
        if (same(word, "BEGIN") || same(word, "END")) return std::nullopt;
      }
      if (stack.empty()) {
        if (!onlyLineBreaks(text)) return std::nullopt;
        continue;
      }
      if (keep()) common.append(text);
      continue;
    }
    // "END:VEVENT" is 10 bytes and 12 with CR and LF; a fold makes the text longer than that.
    if (content.size() + 2 < text.size()) return std::nullopt;  // folded, or a bare CR
    std::string_view name = content.substr(begins ? 6 : 4);
    // Only plain upper-case names: "vevent" or "VEVENT " would not be told apart from VEVENT.
    bool plainName = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!plainName) return std::nullopt;
    if (begins) {
      // Refuses both an outermost component that is no VCALENDAR and a VCALENDAR inside another
      // component.
      if (stack.empty() != (name == "VCALENDAR")) return std::nullopt;
      stack.emplace_back(name);
      if (stack.size() > kMaxNesting) return std::nullopt;
      if (keep()) common.append(text);
      continue;
    }
    if (stack.empty() || stack.back() != name) return std::nullopt;
    // Asked before the pop, as for BEGIN after the push, so that both marker lines are judged with
    // their own component on the stack: END:VEVENT is left out, END:VCALENDAR kept.
    if (keep()) common.append(text);
    stack.pop_back();
    if (stack.empty()) ended = true;
    if (common.size() > kMaxEventBytes) return std::nullopt;  // zones by the megabyte: read whole
  }
  // A failed read ends the loop just as the end of the file does, so it has to be asked for here.
  if (!ended || lines.failed() || lines.sawNul()) return std::nullopt;
  return common;
}

bool keptInStream(std::string_view text, size_t depth) {
  static constexpr std::string_view kKept[] = {
      "BEGIN", "END",    "UID",           "DTSTART",  "DTEND",   "DURATION",      "RRULE",
      "RDATE", "EXDATE", "RECURRENCE-ID", "SEQUENCE", "DTSTAMP", "LAST-MODIFIED", "X-LIC-ERROR"};
  size_t end = text.find_first_of(":;\r\n");
  if (end == std::string_view::npos || text[end] == '\r' || text[end] == '\n') return true;
  std::string_view name = text.substr(0, end);
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
  if (!plain) return true;
  // Comes after the checks above, so a line with an unclear name is kept even inside an alarm.
  if (depth > 2) {
    // An alarm's lines, its BEGIN and END among them, say nothing of the event's time.
    return false;
  }
  return std::any_of(std::begin(kKept), std::end(kKept), [&](std::string_view k) {
    // The plain comparison is needed for '-', which clearing the case bit would change, as in
    // RECURRENCE-ID.
    return k.size() == name.size() &&
           std::equal(k.begin(), k.end(), name.begin(),
                      [](char a, char b) { return a == (b & ~0x20) || a == b; });
  });
}

std::string tooLongLine(const ContentLine& line) {
  return "left out line " + std::to_string(line.number) + ": it is " + std::to_string(line.size) +
         " bytes long, more than " + std::to_string(kMaxLineBytes >> 20) + " MiB";
}

}  // namespace qh::ical
