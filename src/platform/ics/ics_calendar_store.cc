// iCalendar files through libical: one file, or a folder of them (as vdirsyncer keeps them).
#include <libical/ical.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "base/diagnostics.h"
#include "base/unicode_text.h"
#include "platform/calendar_store.h"
#include "platform/ics/ical_mapping.h"
#include "platform/ics/recurrence.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

// Components nested deeper than this are no calendar a client writes (VCALENDAR, VEVENT,
// VALARM is three); they are cut out before libical sees them, whose tree walks recurse.
constexpr size_t kMaxNesting = 8;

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
    name[n++] = static_cast<char>(c & ~0x20);
  }
  return Marker::none;
}

struct NestingRepair {
  size_t cut = 0;     // components left out for their depth
  size_t closed = 0;  // components closed at the end of the text
};

// Cuts out every component nested deeper than kMaxNesting (libical closes the innermost open
// component at any END line, so the depth is counted the same way), and closes the components
// still open at the end of the text (a file cut short), which libical would refuse whole.
NestingRepair repairNesting(std::string& text) {
  NestingRepair repair;
  std::string kept;
  size_t depth = 0, skipFrom = std::string::npos, skipDepth = 0;
  size_t copiedTo = 0;
  bool changed = false;
  for (size_t at = 0; at < text.size();) {
    size_t next = text.find('\n', at);
    next = next == std::string::npos ? text.size() : next + 1;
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
        if (skipFrom != std::string::npos && depth == skipDepth) {
          skipFrom = std::string::npos;
          copiedTo = next;
        }
        --depth;
      }
    }
    at = next;
  }
  repair.closed = skipFrom != std::string::npos ? skipDepth - 1 : depth;
  if (!changed && repair.closed == 0) return repair;
  if (changed) {
    if (skipFrom == std::string::npos) kept.append(text, copiedTo, std::string::npos);
    text = std::move(kept);
  }
  if (repair.closed > 0) {
    if (!text.empty() && text.back() != '\n') text += "\r\n";
    for (size_t i = 0; i < repair.closed; ++i) text += "END:X-UNCLOSED\r\n";
  }
  return repair;
}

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

// Threads for parsing: libical's parser is most of a read of a large calendar.
constexpr size_t kParseThreads = 4;
// Below this a file is parsed in one go: threads would cost more than they save.
constexpr size_t kSplitBytes = size_t{256} * 1024;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A large calendar cut into `pieces` texts of whole VEVENTs, each wrapped in all of the
// calendar's other lines (its properties, time zones and other components), so that each parses
// alone into the same events in the same order. Nothing unless the text is one plainly nested
// VCALENDAR: anything unusual is left to libical whole.
std::optional<std::vector<std::string>> splitCalendar(std::string_view text, size_t pieces) {
  std::string common;
  std::vector<std::string_view> events;
  std::vector<std::string_view> stack;  // names of the open components
  size_t eventStart = 0;
  bool ended = false;
  for (size_t at = 0; at < text.size();) {
    size_t next = text.find('\n', at);
    next = next == std::string_view::npos ? text.size() : next + 1;
    std::string_view line = text.substr(at, next - at);
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
      content.remove_suffix(1);
    }
    size_t lineStart = at;
    at = next;
    if (ended) {
      if (!content.empty()) return std::nullopt;
      continue;
    }
    bool begins = startsWith(content, "BEGIN:");
    bool ends = startsWith(content, "END:");
    if (!begins && !ends) {
      // BEGIN and END in another spelling (lower case, parameters) are not handled here.
      char first = content.empty() ? ' ' : content.front();
      if (first == 'b' || first == 'B' || first == 'e' || first == 'E') {
        std::string_view word = content.substr(0, content.find_first_of(":;"));
        auto same = [](std::string_view a, std::string_view b) {
          return a.size() == b.size() &&
                 std::equal(a.begin(), a.end(), b.begin(),
                            [](char x, char y) { return (x | 0x20) == (y | 0x20); });
        };
        if (same(word, "BEGIN") || same(word, "END")) return std::nullopt;
      }
      if (stack.empty()) {
        if (!content.empty()) return std::nullopt;
        continue;
      }
      if (stack.size() == 1 || stack[1] != "VEVENT") common.append(line);
      continue;
    }
    std::string_view name = content.substr(begins ? 6 : 4);
    // Only plain upper-case names: "vevent" or "VEVENT " would not be told apart from VEVENT.
    bool plainName = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!plainName) return std::nullopt;
    if (begins) {
      if (stack.empty() != (name == "VCALENDAR")) return std::nullopt;
      stack.push_back(name);
      if (stack.size() == 2 && name == "VEVENT") {
        eventStart = lineStart;
      } else if (stack.size() <= 2 || stack[1] != "VEVENT") {
        common.append(line);
      }
      continue;
    }
    if (stack.empty() || stack.back() != name) return std::nullopt;
    stack.pop_back();
    if (stack.size() == 1 && name == "VEVENT") {
      events.push_back(text.substr(eventStart, next - eventStart));
    } else if (stack.empty()) {
      ended = true;
    } else if (stack.size() == 1 || stack[1] != "VEVENT") {
      common.append(line);
    }
  }
  if (!ended || events.size() < pieces * 16) return std::nullopt;
  // `common` now holds BEGIN:VCALENDAR ... without its END line.
  std::vector<std::string> out(pieces);
  size_t per = (events.size() + pieces - 1) / pieces;
  for (size_t p = 0; p < pieces; ++p) {
    out[p] = common;
    for (size_t i = p * per; i < std::min(events.size(), (p + 1) * per); ++i)
      out[p].append(events[i]);
    out[p].append("END:VCALENDAR\r\n");
  }
  return out;
}

// The calendars of one file: one root, or, for a large file when `threads` allows, one root per
// piece of it parsed side by side. Nothing, with the reason, when it is no calendar at all.
std::vector<ComponentPtr> parseFile(const fs::path& path, size_t threads, std::string& reason,
                                    NestingRepair& repair) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = "cannot be read";
    return {};
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  repair = repairNesting(text);
  std::vector<ComponentPtr> roots;
  std::optional<std::vector<std::string>> pieces;
  // libical stops at a NUL; such a file is parsed whole, as it always was.
  if (threads > 1 && text.size() >= kSplitBytes && text.find('\0') == std::string::npos) {
    pieces = splitCalendar(text, threads);
  }
  if (pieces) {
    roots.resize(pieces->size());
    std::vector<std::thread> workers;
    for (size_t i = 1; i < pieces->size(); ++i) {
      workers.emplace_back(
          [&, i] { roots[i].reset(icalparser_parse_string((*pieces)[i].c_str())); });
    }
    roots[0].reset(icalparser_parse_string((*pieces)[0].c_str()));
    for (std::thread& worker : workers) worker.join();
  } else {
    roots.emplace_back(icalparser_parse_string(text.c_str()));
  }
  for (const ComponentPtr& root : roots) {
    if (!root || calendarsIn(root.get()).empty()) {
      reason = "not an iCalendar calendar";
      return {};
    }
  }
  return roots;
}

bool isIcsFile(const fs::path& path) {
  return unicode::lowercased(path.extension().string()) == ".ics";
}

std::vector<fs::path> icsFiles(const fs::path& path) {
  std::error_code ec;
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
      if (!seen.insert(fs::canonical(it->path(), typeError)).second) it.disable_recursion_pending();
    } else if (isIcsFile(it->path()) && it->is_regular_file(typeError)) {
      files.push_back(it->path());
    }
  }
  if (ec) diagnostic("calendar: could not search all of " + path.string() + ": " + ec.message());
  std::sort(files.begin(), files.end());
  return files;
}

int daysBetween(const icaltimetype& a, const icaltimetype& b) {
  auto day = [](const icaltimetype& t) {
    return sys_days(std::chrono::year(t.year) / t.month / t.day);
  };
  return static_cast<int>((day(b) - day(a)).count());
}

// The local midnight `days` days after the local date of `start`.
Instant localMidnightAfter(Instant start, int days) {
  auto seconds = static_cast<time_t>(floor<std::chrono::seconds>(start.time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&seconds, &tm);
  icaltimetype date = icaltime_null_time();
  date.year = tm.tm_year + 1900;
  date.month = tm.tm_mon + 1;
  date.day = tm.tm_mday;
  date.is_date = 1;
  icaltime_adjust(&date, days, 0, 0, 0);
  return ical::toInstant(date, nullptr);
}

// A calendar date as one number (20250416), for matching all-day occurrences by their date.
int64_t dateKey(int year, int month, int day) {
  return int64_t{year} * 10000 + int64_t{month} * 100 + day;
}

int64_t localDateKey(Instant at) {
  auto seconds = static_cast<time_t>(floor<std::chrono::seconds>(at.time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return dateKey(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The date a RECURRENCE-ID or EXDATE names: its own wall-clock date unless it is given in UTC
// (then the local date of that instant).
int64_t dateKeyOf(const icaltimetype& raw, Instant at) {
  if (!raw.is_date && icaltime_is_utc(raw)) return localDateKey(at);
  return dateKey(raw.year, raw.month, raw.day);
}

// Start, end and all-day flag of a component, from DTSTART and DTEND or DURATION.
struct Span {
  Instant start;
  Instant end;
  bool allDay = false;
  icaltimetype rawStart{};
  int days = 0;            // all-day length in days
  microseconds length{0};  // timed length
};

// The errors libical left on a component for the properties that place it in time, by
// property name ("Can't parse as DATE-TIME value in DTEND property. ...").
std::vector<std::pair<std::string, std::string>> timeErrors(icalcomponent* event) {
  static constexpr std::string_view kNames[] = {"DTSTART", "DTEND",  "DURATION",     "RRULE",
                                                "RDATE",   "EXDATE", "RECURRENCE-ID"};
  std::vector<std::pair<std::string, std::string>> out;
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_XLICERROR_PROPERTY); p;
       p = icalcomponent_get_next_property(event, ICAL_XLICERROR_PROPERTY)) {
    const char* text = icalproperty_get_xlicerror(p);
    if (!text) continue;
    std::string_view error(text);
    for (std::string_view name : kNames) {
      std::string in = " " + std::string(name) + " property";
      if (error.find(in) != std::string_view::npos) {
        out.emplace_back(std::string(name), std::string(error));
        break;
      }
    }
  }
  return out;
}

struct Version {
  int sequence = 0;
  time_t stamp = 0;
  time_t modified = 0;
  bool operator<(const Version& other) const {
    return std::tie(sequence, stamp, modified) <
           std::tie(other.sequence, other.stamp, other.modified);
  }
};

time_t secondsOf(icalproperty* p, icaltimetype (*get)(const icalproperty*)) {
  if (!p) return 0;
  icaltimetype t = get(p);
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return 0;
  return icaltime_as_timet_with_zone(t, icaltimezone_get_utc_timezone());
}

Version versionOf(icalcomponent* event) {
  Version v;
  if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_SEQUENCE_PROPERTY)) {
    v.sequence = icalproperty_get_sequence(p);
  }
  v.stamp = secondsOf(icalcomponent_get_first_property(event, ICAL_DTSTAMP_PROPERTY),
                      icalproperty_get_dtstamp);
  v.modified = secondsOf(icalcomponent_get_first_property(event, ICAL_LASTMODIFIED_PROPERTY),
                         icalproperty_get_lastmodified);
  return v;
}

// One usable VEVENT and where it came from.
struct Item {
  icalcomponent* component = nullptr;
  size_t file = 0;
  Span span;
  Version version;
  icaltimetype rawRecurrenceId{};
  std::optional<Instant> recurrenceId;
};

struct Series {
  std::string id;  // the UID as the events carry it
  std::string uid;
  std::optional<Item> master;
  std::vector<Item> overrides;
};

// An occurrence waiting to be an event: kept small, since only the earliest calendarMaxItems
// of a read become events.
struct Candidate {
  Instant start;
  Instant end;
  bool allDay = false;
  icalcomponent* component = nullptr;
  const std::string* id = nullptr;
  uint64_t order = 0;
};

bool earlier(const Candidate& a, const Candidate& b) {
  if (a.start != b.start) return a.start < b.start;
  if (*a.id != *b.id) return *a.id < *b.id;
  return a.order < b.order;
}

// The earliest calendarMaxItems candidates offered, by start, id and the order of offering;
// later ones are dropped as they come, so a read holds no more than that many.
class EarliestCandidates {
 public:
  void offer(Candidate candidate) {
    candidate.order = offered_++;
    if (heap_.size() < calendarMaxItems) {
      heap_.push_back(candidate);
      std::push_heap(heap_.begin(), heap_.end(), earlier);
    } else if (earlier(candidate, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), earlier);
      heap_.back() = candidate;
      std::push_heap(heap_.begin(), heap_.end(), earlier);
    }
  }
  // Whether a candidate starting at `start` can no longer be kept.
  bool excludes(Instant start) const {
    return heap_.size() >= calendarMaxItems && start > heap_.front().start;
  }
  uint64_t offered() const { return offered_; }
  std::vector<Candidate> sorted() && {
    std::sort_heap(heap_.begin(), heap_.end(), earlier);
    return std::move(heap_);
  }

 private:
  std::vector<Candidate> heap_;  // a max-heap: the latest kept candidate in front
  uint64_t offered_ = 0;
};

// Iteration allowed for the recurrences of one file: every series of it together.
constexpr uint64_t kExpansionStepsPerFile = 10'000'000;
// Diagnostics about one file's events beyond these are summed up in one line.
constexpr size_t kDiagnosticsPerFile = 20;

class IcsCalendarStore final : public CalendarStore {
 public:
  IcsCalendarStore(std::string path, ical::UserAddresses user)
      : path_(std::move(path)), user_(std::move(user)) {}

  std::string_view source() const override { return calendarSourceIcs; }

  CalendarRead read(const TimeWindow& window) override {
    // Keep going on bad data: the errors are reported as X-LIC-ERROR properties instead.
    icalerror_set_errors_are_fatal(0);
    // Kept until the store goes: freeing a large calendar costs a good part of parsing it, and
    // a calendar run exits without destroying the store.
    std::vector<ComponentPtr>& roots = roots_;
    roots.clear();
    files_ = icsFiles(path_);
    problems_.assign(files_.size(), 0);
    struct Parsed {
      std::vector<ComponentPtr> roots;
      std::string reason;
      NestingRepair repair;
    };
    std::vector<Parsed> parsed(files_.size());
    if (files_.size() == 1) {
      parsed[0].roots = parseFile(files_[0], kParseThreads, parsed[0].reason, parsed[0].repair);
    } else {
      // Many files (a vdirsyncer folder holds one per event): a few threads take them in turn.
      std::atomic<size_t> nextFile{0};
      auto work = [&] {
        for (size_t i; (i = nextFile.fetch_add(1)) < files_.size();) {
          parsed[i].roots = parseFile(files_[i], 1, parsed[i].reason, parsed[i].repair);
        }
      };
      std::vector<std::thread> workers;
      size_t extra = std::min(kParseThreads, files_.size() / 8);
      for (size_t i = 1; i < extra; ++i) workers.emplace_back(work);
      work();
      for (std::thread& worker : workers) worker.join();
    }
    std::set<fs::path> folders;
    std::vector<std::pair<icalcomponent*, size_t>> calendars;  // with their file
    for (size_t i = 0; i < files_.size(); ++i) {
      if (parsed[i].roots.empty()) {
        diagnostic("calendar: skipped " + files_[i].string() + ": " + parsed[i].reason);
        continue;
      }
      if (parsed[i].repair.cut > 0) {
        problem(i, "left out " + std::to_string(parsed[i].repair.cut) +
                       " components nested deeper than " + std::to_string(kMaxNesting) + " levels");
      }
      if (parsed[i].repair.closed > 0) {
        problem(i, "closed " + std::to_string(parsed[i].repair.closed) +
                       " components still open at the end of the file");
      }
      folders.insert(files_[i].parent_path());
      for (ComponentPtr& root : parsed[i].roots) {
        for (icalcomponent* calendar : calendarsIn(root.get())) calendars.emplace_back(calendar, i);
        roots.push_back(std::move(root));
      }
    }
    if (roots.empty()) {
      throw CalendarStoreError(CalendarUnavailableReason::noCalendars,
                               "no readable iCalendar file in " + path_);
    }

    std::vector<Series> series = collectSeries(calendars);
    ical::ExpansionBudget budget(kExpansionStepsPerFile * std::max<size_t>(1, files_.size()));
    EarliestCandidates kept;
    for (const Series& s : series) expand(s, window, budget, kept);
    for (size_t i = 0; i < files_.size(); ++i) {
      if (problems_[i] > kDiagnosticsPerFile) {
        diagnostic("calendar: " + files_[i].string() + ": " +
                   std::to_string(problems_[i] - kDiagnosticsPerFile) + " more problems");
      }
    }

    CalendarRead result;
    result.calendarCount = folders.size();
    result.eventCount = kept.offered();
    std::vector<Candidate> earliest = std::move(kept).sorted();
    result.events.reserve(earliest.size());
    // Each component is read once, however many of its occurrences are kept; its last
    // occurrence takes the fields over.
    std::map<icalcomponent*, std::pair<std::optional<RawEvent>, size_t>> fields;  // uses left
    for (const Candidate& c : earliest) ++fields[c.component].second;
    for (const Candidate& c : earliest) {
      auto& [fieldsOf, usesLeft] = fields[c.component];
      if (!fieldsOf) fieldsOf = ical::eventFields(c.component, user_);
      RawEvent event = --usesLeft == 0 ? std::move(*fieldsOf) : *fieldsOf;
      event.start = c.start;
      event.end = c.end;
      event.allDay = c.allDay;
      result.events.push_back(std::move(event));
    }
    return result;
  }

 private:
  // One diagnostic line about file `file`, up to kDiagnosticsPerFile of them.
  void problem(size_t file, const std::string& text) {
    if (++problems_[file] <= kDiagnosticsPerFile) {
      diagnostic("calendar: " + files_[file].string() + ": " + text);
    }
  }

  static std::string describe(const std::string& uid) {
    return uid.empty() ? "an event without UID" : "event " + uid;
  }

  std::optional<Span> spanOf(icalcomponent* event, size_t file, const std::string& uid) {
    Span span;
    auto start = ical::propertyInstant(
        icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY), event, &span.rawStart);
    if (!start) return std::nullopt;
    span.start = *start;
    span.allDay = span.rawStart.is_date;
    icaltimetype rawEnd{};
    icalproperty* dtend = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY);
    icalproperty* duration = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY);
    std::optional<Instant> end =
        dtend ? ical::propertyInstant(dtend, event, &rawEnd) : std::nullopt;
    if (end && *end < span.start) {
      problem(file, "ignored DTEND of " + describe(uid) + ": it is before DTSTART");
      end.reset();
    }
    std::optional<int> seconds;
    if (!end && duration) {
      seconds = icaldurationtype_as_int(icalproperty_get_duration(duration));
      if (*seconds < 0) {
        problem(file, "ignored DURATION of " + describe(uid) + ": it is negative");
        seconds.reset();
      }
    }
    if (span.allDay) {
      if (end) {
        span.days = std::max(0, daysBetween(span.rawStart, rawEnd));
      } else if (seconds) {
        span.days = *seconds / 86400;
      } else {
        span.days = 1;
      }
      span.end = localMidnightAfter(span.start, span.days);
    } else {
      if (end) {
        span.end = *end;
      } else if (seconds) {
        span.end = span.start + std::chrono::seconds(*seconds);
      } else {
        span.end = span.start;
      }
      span.length = span.end - span.start;
    }
    return span;
  }

  // The usable VEVENTs by UID: one master and one override per RECURRENCE-ID, the latest
  // version of each. Series keep the order in which their UIDs first appear.
  std::vector<Series> collectSeries(
      const std::vector<std::pair<icalcomponent*, size_t>>& calendars) {
    std::vector<Series> series;
    std::map<std::string, size_t, std::less<>> byUid;
    for (const auto& [calendar, file] : calendars) {
      // An iterator of its own: looking up a time zone walks the calendar's components too.
      for (icalcompiter events = icalcomponent_begin_component(calendar, ICAL_VEVENT_COMPONENT);
           icalcomponent* e = icalcompiter_deref(&events); icalcompiter_next(&events)) {
        const char* rawUid = icalcomponent_get_uid(e);
        std::string uid = rawUid ? rawUid : "";
        Item item;
        item.component = e;
        item.file = file;
        bool unusable = false;
        std::string startError;
        for (auto& [name, text] : timeErrors(e)) {
          if (name == "DTSTART") {
            startError = text;
          } else if (name == "RECURRENCE-ID") {
            // Read as a master it would replace the series it belongs to.
            problem(file, "skipped " + describe(uid) + ": " + text);
            unusable = true;
          } else {
            std::string line = "ignored " + name;
            line += " of " + describe(uid) + ": " + text;
            problem(file, line);
          }
        }
        if (unusable) continue;
        auto span = spanOf(e, file, uid);
        if (!span) {
          problem(file, "skipped " + describe(uid) + ": " +
                            (startError.empty() ? "it has no usable DTSTART" : startError));
          continue;
        }
        item.span = *span;
        item.version = versionOf(e);
        if (icalproperty* rid = icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY)) {
          item.recurrenceId = ical::propertyInstant(rid, e, &item.rawRecurrenceId);
          if (!item.recurrenceId) {
            problem(file, "skipped " + describe(uid) + ": its RECURRENCE-ID cannot be read");
            continue;
          }
        }
        size_t index;
        if (uid.empty()) {
          index = series.size();  // without a UID, every component is its own event
          series.emplace_back();
        } else if (auto it = byUid.find(uid); it != byUid.end()) {
          index = it->second;
        } else {
          index = series.size();
          byUid.emplace(uid, index);
          series.emplace_back();
        }
        Series& s = series[index];
        if (s.id.empty() && !uid.empty()) {
          s.uid = uid;
          s.id = unicode::validUtf8(uid);
        }
        if (!item.recurrenceId) {
          // A later copy of the same version replaces the earlier one too.
          if (!s.master || !(item.version < s.master->version)) s.master = item;
        } else {
          s.overrides.push_back(item);
        }
      }
    }
    return series;
  }

  void expand(const Series& s, const TimeWindow& window, ical::ExpansionBudget& budget,
              EarliestCandidates& kept) {
    auto offer = [&](const Item& item, Instant start, Instant end) {
      if (!occursInWindow(window, start, end)) return;
      kept.offer({start, end, item.span.allDay, item.component, &s.id, 0});
    };
    const bool allDaySeries = s.master && s.master->span.allDay;
    // Overrides by the occurrence they replace: its date in an all-day series, else its start.
    auto keyOf = [&](const Item& o) {
      return allDaySeries ? dateKeyOf(o.rawRecurrenceId, *o.recurrenceId)
                          : o.recurrenceId->time_since_epoch().count();
    };
    std::map<int64_t, const Item*> overrides;
    for (const Item& o : s.overrides) {
      auto [it, added] = overrides.try_emplace(keyOf(o), &o);
      if (!added && !(o.version < it->second->version)) it->second = &o;
    }

    if (s.master) {
      const Item& master = *s.master;
      icalcomponent* m = master.component;
      std::unordered_set<int64_t> excludedStarts, excludedDates;
      for (icalproperty* p = icalcomponent_get_first_property(m, ICAL_EXDATE_PROPERTY); p;
           p = icalcomponent_get_next_property(m, ICAL_EXDATE_PROPERTY)) {
        icaltimetype raw{};
        if (auto at = ical::propertyInstant(p, m, &raw)) {
          if (raw.is_date || allDaySeries) {
            excludedDates.insert(dateKeyOf(raw, *at));
          } else {
            excludedStarts.insert(at->time_since_epoch().count());
          }
        }
      }
      // An override that the master's EXDATE removes stays removed.
      for (auto it = overrides.begin(); it != overrides.end();) {
        const Item& o = *it->second;
        bool removed =
            excludedStarts.count(o.recurrenceId->time_since_epoch().count()) ||
            excludedDates.count(allDaySeries ? it->first
                                             : dateKeyOf(o.rawRecurrenceId, *o.recurrenceId));
        it = removed ? overrides.erase(it) : std::next(it);
      }
      auto excluded = [&](Instant start) {
        if (excludedStarts.count(start.time_since_epoch().count())) return true;
        if (!excludedDates.empty() || allDaySeries) {
          int64_t date = localDateKey(start);
          if (excludedDates.count(date)) return true;
          if (allDaySeries) return overrides.count(date) > 0;
        }
        return overrides.count(start.time_since_epoch().count()) > 0;
      };
      expandMaster(s, master, window, budget, kept, excluded);
    }
    for (const auto& [key, o] : overrides) offer(*o, o->span.start, o->span.end);
  }

  template <typename Excluded>
  void expandMaster(const Series& s, const Item& master, const TimeWindow& window,
                    ical::ExpansionBudget& budget, EarliestCandidates& kept, Excluded excluded) {
    icalcomponent* m = master.component;
    const Span& span = master.span;
    auto endOf = [&](Instant start) {
      return span.allDay ? localMidnightAfter(start, span.days) : start + span.length;
    };
    auto offer = [&](Instant start, Instant end) {
      if (!occursInWindow(window, start, end)) return false;
      kept.offer({start, end, span.allDay, m, &s.id, 0});
      return true;
    };
    icalproperty* firstRule = icalcomponent_get_first_property(m, ICAL_RRULE_PROPERTY);
    icalproperty* firstDate = icalcomponent_get_first_property(m, ICAL_RDATE_PROPERTY);
    if (!firstRule && !firstDate) {
      offer(span.start, span.end);
      return;
    }

    // The starts that can overlap the window: from one event length (and a day for the zones)
    // before it to its end.
    const microseconds length = span.allDay ? days(span.days + 1) : span.length;
    const Instant from = window.start - length - days(1);
    const Instant to = window.end;
    std::vector<std::pair<Instant, Instant>> starts;                       // with their ends
    if (!excluded(span.start)) starts.emplace_back(span.start, span.end);  // DTSTART is the first

    for (icalproperty* p = firstDate; p;
         p = icalcomponent_get_next_property(m, ICAL_RDATE_PROPERTY)) {
      icaldatetimeperiodtype value = icalproperty_get_rdate(p);
      std::optional<Instant> at, end;
      icalvalue* v = icalproperty_get_value(p);
      if (v && icalvalue_isa(v) == ICAL_PERIOD_VALUE) {
        // A period is read in the RDATE's own zone.
        at = ical::toInstant(value.period.start, icaltime_is_utc(value.period.start)
                                                     ? icaltimezone_get_utc_timezone()
                                                     : ical::propertyZone(p, m));
        if (!icaltime_is_null_time(value.period.end)) {
          end = ical::toInstant(value.period.end, icaltime_is_utc(value.period.end)
                                                      ? icaltimezone_get_utc_timezone()
                                                      : ical::propertyZone(p, m));
        } else {
          end = *at + seconds(icaldurationtype_as_int(value.period.duration));
        }
      } else if (v && icalvalue_isa(v) == ICAL_DATETIMEPERIOD_VALUE) {
        icaltimetype time = value.time;
        if (icaltime_is_null_time(time) || !icaltime_is_valid_time(time)) continue;
        at = ical::toInstant(time, time.is_date            ? nullptr
                                   : icaltime_is_utc(time) ? icaltimezone_get_utc_timezone()
                                                           : ical::propertyZone(p, m));
      } else {
        at = ical::propertyInstant(p, m);
      }
      if (!at || *at < from || *at > to || excluded(*at)) continue;
      starts.emplace_back(*at, end && *end >= *at ? *end : endOf(*at));
    }

    ical::SeriesStart seriesStart;
    seriesStart.wall = span.rawStart;
    seriesStart.wall.zone = nullptr;
    seriesStart.zone =
        span.allDay ? nullptr
        : icaltime_is_utc(span.rawStart)
            ? icaltimezone_get_utc_timezone()
            : ical::propertyZone(icalcomponent_get_first_property(m, ICAL_DTSTART_PROPERTY), m);
    std::set<std::string> rulesSeen;
    for (icalproperty* p = firstRule; p;
         p = icalcomponent_get_next_property(m, ICAL_RRULE_PROPERTY)) {
      icalrecurrencetype rule = icalproperty_get_rrule(p);
      // The same rule twice gives the same occurrences; once is enough.
      const char* text = icalproperty_get_value_as_string(p);
      if (text && !rulesSeen.insert(text).second) continue;
      size_t inWindow = 0;
      auto outcome = ical::expandRule(rule, seriesStart, from, to, budget, [&](Instant at) {
        if (excluded(at)) return true;
        Instant end = endOf(at);
        if (!occursInWindow(window, at, end)) return true;
        if (kept.excludes(at)) return false;  // nothing later of this rule can be kept
        starts.emplace_back(at, end);
        // The series' earliest occurrences are all that can be kept of it.
        return ++inWindow < calendarMaxItems;
      });
      if (outcome == ical::RuleOutcome::unsupported) {
        problem(master.file, "ignored RRULE of " + describe(s.uid) + ": " +
                                 (text ? std::string(text) : "") + " cannot be expanded");
      } else if (outcome == ical::RuleOutcome::budgetSpent) {
        problem(master.file, "stopped expanding " + describe(s.uid) +
                                 ": its recurrence needs more work than one read allows");
        break;
      }
    }
    // Duplicate instances (an RDATE repeating DTSTART, two rules that meet) count once.
    std::sort(starts.begin(), starts.end());
    Instant last = Instant::min();
    bool any = false;
    for (const auto& [start, end] : starts) {
      if (any && start == last) continue;
      any = true;
      last = start;
      offer(start, end);
    }
  }

  std::string path_;
  ical::UserAddresses user_;
  std::vector<ComponentPtr> roots_;  // the calendars of the last read
  std::vector<fs::path> files_;      // the files of the last read
  std::vector<size_t> problems_;     // diagnostics per file
};

}  // namespace

std::unique_ptr<CalendarStore> makeIcsCalendarStore(std::string path,
                                                    std::vector<std::string> userAddresses) {
  return std::make_unique<IcsCalendarStore>(std::move(path),
                                            ical::UserAddresses{std::move(userAddresses), {}});
}

std::unique_ptr<CalendarStore> makeIcsCalendarStoreWithLookup(std::string path,
                                                              UserAddressLookup userAddresses) {
  return std::make_unique<IcsCalendarStore>(
      std::move(path),
      ical::UserAddresses{{}, std::make_shared<ical::UserAddressSource>(std::move(userAddresses))});
}

}  // namespace qh
