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

#include "base/diagnostics.h"
#include "base/unicode_text.h"
#include "platform/calendar_store.h"
#include "platform/ics/ical_mapping.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

std::optional<std::string> firstError(icalcomponent* component) {
  for (icalproperty* p = icalcomponent_get_first_property(component, ICAL_XLICERROR_PROPERTY); p;
       p = icalcomponent_get_next_property(component, ICAL_XLICERROR_PROPERTY)) {
    const char* text = icalproperty_get_xlicerror(p);
    return std::string(text ? text : "parse error");
  }
  for (icalcomponent* c = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); c;
       c = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT)) {
    if (auto error = firstError(c)) return error;
  }
  return std::nullopt;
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
// piece of it parsed side by side. Nothing, with the reason, when it is no well-formed calendar.
std::vector<ComponentPtr> parseFile(const fs::path& path, size_t threads, std::string& reason) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = "cannot be read";
    return {};
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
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
  for (const ComponentPtr& root : roots) {
    if (auto error = firstError(root.get())) {
      reason = *error;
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

// Start, end and all-day flag of a component, from DTSTART and DTEND or DURATION.
struct Span {
  Instant start;
  Instant end;
  bool allDay = false;
  icaltimetype rawStart{};
  int days = 0;            // all-day length in days
  microseconds length{0};  // timed length
};

std::optional<Span> spanOf(icalcomponent* event) {
  Span span;
  auto start = ical::propertyInstant(icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY),
                                     event, &span.rawStart);
  if (!start) return std::nullopt;
  span.start = *start;
  span.allDay = span.rawStart.is_date;
  icaltimetype rawEnd{};
  icalproperty* dtend = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY);
  icalproperty* duration = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY);
  std::optional<Instant> end = dtend ? ical::propertyInstant(dtend, event, &rawEnd) : std::nullopt;
  if (span.allDay) {
    if (end) {
      span.days = daysBetween(span.rawStart, rawEnd);
    } else if (duration) {
      span.days = icaldurationtype_as_int(icalproperty_get_duration(duration)) / 86400;
    } else {
      span.days = 1;
    }
    icaltimetype last = span.rawStart;
    icaltime_adjust(&last, span.days, 0, 0, 0);
    span.end = ical::toInstant(last, nullptr);
  } else {
    if (end) {
      span.end = *end;
    } else if (duration) {
      span.end = span.start + seconds(icaldurationtype_as_int(icalproperty_get_duration(duration)));
    } else {
      span.end = span.start;
    }
    span.length = span.end - span.start;
  }
  return span;
}

struct Series {
  std::vector<icalcomponent*> masters;
  std::vector<std::pair<Instant, icalcomponent*>> overrides;  // by RECURRENCE-ID
};

void collectSpanStart(icalcomponent*, struct icaltime_span* span, void* data) {
  static_cast<std::vector<time_t>*>(data)->push_back(span->start);
}

class IcsCalendarStore final : public CalendarStore {
 public:
  IcsCalendarStore(std::string path, std::vector<std::string> userAddresses)
      : path_(std::move(path)), user_{std::move(userAddresses)} {}

  std::string_view source() const override { return calendarSourceIcs; }

  CalendarRead read(const TimeWindow& window) override {
    // Keep going on bad data: the errors are reported as X-LIC-ERROR properties instead.
    icalerror_set_errors_are_fatal(0);
    // Kept until the store goes: freeing a large calendar costs a good part of parsing it, and
    // a calendar run exits without destroying the store.
    std::vector<ComponentPtr>& roots = roots_;
    roots.clear();
    std::set<fs::path> folders;
    std::vector<fs::path> files = icsFiles(path_);
    struct Parsed {
      std::vector<ComponentPtr> roots;
      std::string reason;
    };
    std::vector<Parsed> parsed(files.size());
    if (files.size() == 1) {
      parsed[0].roots = parseFile(files[0], kParseThreads, parsed[0].reason);
    } else {
      // Many files (a vdirsyncer folder holds one per event): a few threads take them in turn.
      std::atomic<size_t> nextFile{0};
      auto work = [&] {
        for (size_t i; (i = nextFile.fetch_add(1)) < files.size();) {
          parsed[i].roots = parseFile(files[i], 1, parsed[i].reason);
        }
      };
      std::vector<std::thread> workers;
      size_t extra = std::min(kParseThreads, files.size() / 8);
      for (size_t i = 1; i < extra; ++i) workers.emplace_back(work);
      work();
      for (std::thread& worker : workers) worker.join();
    }
    for (size_t i = 0; i < files.size(); ++i) {
      if (parsed[i].roots.empty()) {
        diagnostic("calendar: skipped " + files[i].string() + ": " + parsed[i].reason);
        continue;
      }
      folders.insert(files[i].parent_path());
      for (ComponentPtr& root : parsed[i].roots) roots.push_back(std::move(root));
    }
    if (roots.empty()) {
      throw CalendarStoreError(CalendarUnavailableReason::noCalendars,
                               "no readable iCalendar file in " + path_);
    }

    std::map<std::string, Series> series;
    std::vector<std::string> order;
    for (const ComponentPtr& root : roots) {
      for (icalcomponent* calendar : calendarsIn(root.get())) {
        for (icalcomponent* e = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
             e; e = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
          const char* uid = icalcomponent_get_uid(e);
          std::string key = uid ? uid : "";
          auto [it, added] = series.try_emplace(key);
          if (added) order.push_back(key);
          icalproperty* rid = icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY);
          if (!rid) {
            it->second.masters.push_back(e);
          } else if (auto at = ical::propertyInstant(rid, e)) {
            it->second.overrides.emplace_back(*at, e);
          }
        }
      }
    }

    CalendarRead result;
    result.calendarCount = folders.size();
    for (const std::string& key : order) expand(series[key], window, result.events);
    // Sorted through their positions, so each event (with its attendees) moves once.
    std::vector<size_t> byStart(result.events.size());
    for (size_t i = 0; i < byStart.size(); ++i) byStart[i] = i;
    std::stable_sort(byStart.begin(), byStart.end(), [&](size_t a, size_t b) {
      const RawEvent& x = result.events[a];
      const RawEvent& y = result.events[b];
      if (x.start != y.start) return x.start < y.start;
      return x.id < y.id;
    });
    std::vector<RawEvent> sorted;
    sorted.reserve(byStart.size());
    for (size_t i : byStart) sorted.push_back(std::move(result.events[i]));
    result.events = std::move(sorted);
    return result;
  }

 private:
  void add(icalcomponent* component, Instant start, Instant end, bool allDay,
           const TimeWindow& window, std::vector<RawEvent>& out) const {
    if (!occursInWindow(window, start, end)) return;
    RawEvent event = ical::eventFields(component, user_);
    event.start = start;
    event.end = end;
    event.allDay = allDay;
    out.push_back(std::move(event));
  }

  void expand(const Series& s, const TimeWindow& window, std::vector<RawEvent>& out) const {
    for (icalcomponent* master : s.masters) {
      auto span = spanOf(master);
      if (!span) continue;
      bool repeats = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY) ||
                     icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY);
      if (!repeats) {
        add(master, span->start, span->end, span->allDay, window, out);
        continue;
      }
      std::set<Instant> excluded;
      for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p;
           p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
        if (auto at = ical::propertyInstant(p, master)) excluded.insert(*at);
      }
      for (const auto& [at, component] : s.overrides) excluded.insert(at);

      // libical reads floating and date values as UTC here, so ask for two days more on each
      // side and cut to the window below.
      auto limit = [](Instant t) {
        return icaltime_from_timet_with_zone(
            static_cast<time_t>(floor<seconds>(t.time_since_epoch()).count()), 0,
            icaltimezone_get_utc_timezone());
      };
      std::vector<time_t> starts;
      icalcomponent_foreach_recurrence(master, limit(window.start - days(2)),
                                       limit(window.end + days(2)), collectSpanStart, &starts);
      icaltimetype libStart = icalcomponent_get_dtstart(master);
      icaltimezone* used = libStart.zone ? const_cast<icaltimezone*>(libStart.zone)
                                         : icaltimezone_get_utc_timezone();
      // The occurrence's wall-clock time as libical computed it, read again in the zone that
      // DTSTART names (libical may not have found it).
      icaltimezone* zone =
          icaltime_is_utc(span->rawStart)
              ? icaltimezone_get_utc_timezone()
              : ical::propertyZone(icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY),
                                   master);
      for (time_t t : starts) {
        icaltimetype wall = icaltime_from_timet_with_zone(t, span->allDay, used);
        wall.zone = nullptr;
        Instant start = ical::toInstant(wall, span->allDay ? nullptr : zone);
        if (excluded.count(start)) continue;
        Instant end = start + span->length;
        if (span->allDay) {
          icaltimetype last = wall;
          icaltime_adjust(&last, span->days, 0, 0, 0);
          end = ical::toInstant(last, nullptr);
        }
        add(master, start, end, span->allDay, window, out);
      }
    }
    for (const auto& [at, component] : s.overrides) {
      if (auto span = spanOf(component)) {
        add(component, span->start, span->end, span->allDay, window, out);
      }
    }
  }

  std::string path_;
  ical::UserAddresses user_;
  std::vector<ComponentPtr> roots_;  // the calendars of the last read
};

}  // namespace

std::unique_ptr<CalendarStore> makeIcsCalendarStore(std::string path,
                                                    std::vector<std::string> userAddresses) {
  return std::make_unique<IcsCalendarStore>(std::move(path), std::move(userAddresses));
}

}  // namespace qh
