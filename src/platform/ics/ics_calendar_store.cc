// iCalendar files through libical: one file, or a folder of them (as vdirsyncer keeps them).
#include "platform/ics/ics_calendar_store.h"

#include <fcntl.h>
#include <libical/ical.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/diagnostics.h"
#include "base/unicode_text.h"
#include "platform/calendar_store.h"
#include "platform/ics/ical_mapping.h"
#include "platform/ics/ics_dates.h"
#include "platform/ics/ics_files.h"
#include "platform/ics/ics_lines.h"
#include "platform/ics/ics_series.h"
#include "platform/ics/recurrence.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace ical;

// Iteration allowed for the recurrences of one file: every series of it together.
constexpr uint64_t kExpansionStepsPerFile = 10'000'000;
// Diagnostics about one file's events beyond these are summed up in one line.
constexpr size_t kDiagnosticsPerFile = 20;
// Threads for parsing: libical's parser is most of a read of a large calendar.
constexpr size_t kParseThreads = 4;
// A batch of parsing, in bytes of events: split among the threads from kSplitBytes on.
constexpr size_t kBatchBytes = size_t{256} * 1024;
constexpr size_t kSplitBytes = size_t{64} * 1024;
// Components of a streamed file kept parsed for later, instead of being read again: those that
// can reach the window, the earliest first, up to a number and to bytes of their text (each
// line costing as much again as its share of a parsed tree). Enough for every event in the
// window of an ordinary calendar, a few tens of MB of parsed trees at most.
constexpr size_t kHeldBytes = size_t{16} << 20;
constexpr size_t kHeldEvents = 2 * calendarMaxItems;
constexpr size_t kHeldCostPerLine = 300;

// One file of a read: parsed whole, or read as a stream of its VEVENTs around the rest of the
// calendar (its properties and time zones), which stays parsed.
struct CalendarFile {
  fs::path path;
  std::vector<ComponentPtr> roots;  // whole: its calendars
  int fd = -1;                      // streamed
  ComponentPtr calendar;            // streamed: the calendar without its VEVENTs
  void closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~CalendarFile() { closeFile(); }
};

class IcsCalendarStore final : public CalendarStore {
 public:
  IcsCalendarStore(std::string path, ical::UserAddresses user, uint64_t streamFrom,
                   size_t heldBytes)
      : path_(std::move(path)),
        user_(std::move(user)),
        streamFrom_(streamFrom),
        heldBytes_(heldBytes) {}
  ~IcsCalendarStore() override { releaseHeld(); }
  IcsCalendarStore(const IcsCalendarStore&) = delete;
  IcsCalendarStore& operator=(const IcsCalendarStore&) = delete;

  std::string_view source() const override { return calendarSourceIcs; }

  CalendarRead read(const TimeWindow& window) override {
    // Keep going on bad data: the errors are reported as X-LIC-ERROR properties instead.
    icalerror_set_errors_are_fatal(0);
    releaseHeld();
    readAgain_.clear();
    series_.clear();
    overrides_.clear();
    uids_.clear();
    uidSlots_.clear();
    heldOrder_.clear();
    heldCount_ = 0;
    ids_.clear();
    neverMatching_.clear();
    budgetSpentIn_.clear();
    uidCount_ = 0;
    held_ = 0;
    window_ = window;
    std::vector<fs::path> paths = icsFiles(path_);
    problems_.assign(paths.size(), 0);
    // Files read whole keep their calendars until the next read or until the store goes:
    // freeing a calendar costs a good part of parsing it, and a calendar run exits without
    // destroying the store.
    files_ = std::vector<CalendarFile>(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) files_[i].path = paths[i];

    // Small files are parsed whole, side by side when there are many (a vdirsyncer folder holds
    // one per event); large ones are read event by event, in their turn.
    struct Parsed {
      std::string reason;
      NestingRepair repair;
      std::vector<std::string> tooLong;
      bool stream = false;
    };
    std::vector<Parsed> parsed(paths.size());
    {
      std::atomic<size_t> nextFile{0};
      auto work = [&] {
        for (size_t i; (i = nextFile.fetch_add(1)) < paths.size();) {
          Parsed& p = parsed[i];
          CalendarFile& f = files_[i];
          f.fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
          struct stat st {};
          if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
            p.reason = "cannot be read";
            f.closeFile();
            continue;
          }
          if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= streamFrom_) {
            if (auto common = plainCalendarAround(f.fd, static_cast<uint64_t>(st.st_size))) {
              f.calendar.reset(ical::parseText(*common));
              if (f.calendar && icalcomponent_isa(f.calendar.get()) == ICAL_VCALENDAR_COMPONENT) {
                p.stream = true;
                continue;
              }
              f.calendar.reset();
            }
          }
          f.roots = parseWhole(f.fd, S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size),
                               p.reason, p.repair, p.tooLong);
          f.closeFile();
        }
      };
      std::vector<std::thread> workers;
      size_t extra = std::min(kParseThreads, paths.size() / 8);
      for (size_t i = 1; i < extra; ++i) workers.emplace_back(work);
      work();
      for (std::thread& worker : workers) worker.join();
    }

    std::set<fs::path> folders;
    budget_.emplace(kExpansionStepsPerFile * std::max<size_t>(1, paths.size()));
    for (size_t i = 0; i < paths.size(); ++i) {
      CalendarFile& f = files_[i];
      if (!parsed[i].stream && f.roots.empty()) {
        diagnostic("calendar: skipped " + f.path.string() + ": " + parsed[i].reason);
        continue;
      }
      folders.insert(f.path.parent_path());
      for (const std::string& line : parsed[i].tooLong) problem(i, line);
      if (parsed[i].repair.cut > 0) {
        problem(i, "left out " + std::to_string(parsed[i].repair.cut) +
                       " components nested deeper than " + std::to_string(kMaxNesting) + " levels");
      }
      if (parsed[i].repair.closed > 0) {
        problem(i, "closed " + std::to_string(parsed[i].repair.closed) +
                       " components still open at the end of the file");
      }
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      CalendarFile& f = files_[i];
      if (parsed[i].stream) {
        streamEvents(i);
        continue;
      }
      for (ComponentPtr& root : f.roots) {
        for (icalcomponent* calendar : calendarsIn(root.get())) {
          // An iterator of its own: looking up a time zone walks the calendar's components too.
          for (icalcompiter events = icalcomponent_begin_component(calendar, ICAL_VEVENT_COMPONENT);
               icalcomponent* e = icalcompiter_deref(&events); icalcompiter_next(&events)) {
            collect(e, i, 0, 0);
          }
        }
      }
    }
    if (folders.empty()) {
      throw CalendarStoreError(CalendarUnavailableReason::noCalendars,
                               "no readable iCalendar file in " + path_);
    }

    // Series by the order in which their UIDs first appear.
    EarliestCandidates kept;
    for (size_t i = 0; i < series_.size(); ++i) expand(i, idOf(i), kept);
    for (size_t i = 0; i < files_.size(); ++i) {
      if (problems_[i] > kDiagnosticsPerFile) {
        diagnostic("calendar: " + files_[i].path.string() + ": " +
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
    std::map<const Item*, std::pair<std::optional<RawEvent>, size_t>> fields;  // uses left
    for (const Candidate& c : earliest) ++fields[c.item].second;
    // The events of streamed files are read again whole, parsed side by side.
    std::vector<const Item*> again;
    std::vector<std::string> texts;
    for (const auto& [item, uses] : fields) {
      if (files_[item->file].fd >= 0) {
        again.push_back(item);
        texts.push_back(eventText(*item));
      }
    }
    std::map<const Item*, icalcomponent*> whole;
    if (!again.empty()) {
      std::vector<std::string_view> views(texts.begin(), texts.end());
      std::vector<icalcomponent*> parsedAgain;
      std::vector<uint8_t> parsedBy;
      ParsePool& pool = parsePool();
      size_t bytes = 0;
      for (const std::string& t : texts) bytes += t.size();
      pool.start(views, parsedAgain, parsedBy, bytes >= kSplitBytes ? pool.threads() : 1);
      pool.finish();
      for (size_t i = 0; i < again.size(); ++i) {
        whole[again[i]] = parsedAgain[i];
        // Kept until the next read, as whole files' calendars are (freeing costs time).
        if (parsedAgain[i]) readAgain_.emplace_back(parsedAgain[i]);
      }
    }
    for (const Candidate& c : earliest) {
      auto& [fieldsOf, usesLeft] = fields[c.item];
      if (!fieldsOf) {
        auto it = whole.find(c.item);
        Component component =
            it == whole.end() || !it->second ? componentOf(*c.item) : attached(*c.item, it->second);
        fieldsOf = ical::eventFields(component.get(), user_);
      }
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
      diagnostic("calendar: " + files_[file].path.string() + ": " + text);
    }
  }

  static std::string describe(std::string_view uid) {
    return uid.empty() ? "an event without UID" : "event " + std::string(uid);
  }

  // A whole file, its lines longer than the bound left out, its nesting repaired.
  static std::vector<ComponentPtr> parseWhole(int fd, bool regular, uint64_t size,
                                              std::string& reason, NestingRepair& repair,
                                              std::vector<std::string>& tooLong) {
    std::string raw;
    if (!regular) {
      // A pipe or a device: read to its end first.
      char chunk[65536];
      for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          reason = "cannot be read";
          return {};
        }
        if (got == 0) break;
        raw.append(chunk, static_cast<size_t>(got));
      }
    }
    std::string text;
    text.reserve(regular ? static_cast<size_t>(size) : raw.size());
    ical::ContentLineReader lines =
        regular ? ical::ContentLineReader(fd, 0, size) : ical::ContentLineReader(raw);
    for (ical::ContentLine line; lines.next(line);) {
      if (line.tooLong) {
        tooLong.push_back(tooLongLine(line));
      } else {
        text.append(line.text);
      }
    }
    if (lines.failed()) {
      reason = "cannot be read";
      return {};
    }
    repair = repairNesting(text);
    std::vector<ComponentPtr> roots;
    roots.emplace_back(ical::parseText(text));
    if (!roots[0] || calendarsIn(roots[0].get()).empty()) {
      reason = "not an iCalendar calendar";
      return {};
    }
    return roots;
  }

  // A streamed file's VEVENTs, parsed a batch at a time by a few threads, then taken in order.
  void streamEvents(size_t file) {
    CalendarFile& f = files_[file];
    // VEVENTs one after another in one text, and diagnostics in their place among them.
    struct Piece {
      size_t at = 0, size = 0;  // in the batch's text; nothing for a diagnostic
      std::string problem;
      uint64_t offset = 0;
      uint64_t length = 0;
    };
    struct Batch {
      std::string text;
      std::vector<Piece> pieces;
      std::vector<std::string_view> texts;
      std::vector<icalcomponent*> parsed;
      std::vector<uint8_t> parsedBy;
    };
    Batch batches[2];
    ParsePool& pool = parsePool();
    // Takes in a parsed batch, in order.
    auto takeIn = [&](Batch& batch) {
      for (size_t i = 0; i < batch.pieces.size(); ++i) {
        if (!batch.pieces[i].problem.empty()) problem(file, batch.pieces[i].problem);
        icalcomponent* e = batch.parsed[i];
        if (!e) continue;
        if (icalcomponent_isa(e) != ICAL_VEVENT_COMPONENT) {
          pool.release(e, batch.parsedBy[i]);
          continue;
        }
        icalcomponent_add_component(f.calendar.get(), e);
        bool keep = collect(e, file, batch.pieces[i].offset, batch.pieces[i].length);
        icalcomponent_remove_component(f.calendar.get(), e);
        if (!keep) pool.release(e, batch.parsedBy[i]);
      }
      batch.text.clear();
      batch.pieces.clear();
    };
    bool parsing = false;  // whether the other batch is being parsed
    size_t filling = 0;
    // Hands the batch being filled to the parsing threads and takes in the one before it.
    auto handOver = [&] {
      Batch& full = batches[filling];
      Batch& before = batches[1 - filling];
      if (parsing) pool.finish();
      full.texts.clear();
      for (const Piece& piece : full.pieces) {
        full.texts.push_back(std::string_view(full.text).substr(piece.at, piece.size));
      }
      pool.start(full.texts, full.parsed, full.parsedBy,
                 full.text.size() >= kSplitBytes ? pool.threads() : 1);
      if (parsing) takeIn(before);
      parsing = true;
      filling = 1 - filling;
    };

    struct stat st {};
    if (::fstat(f.fd, &st) != 0) st.st_size = 0;
    ical::ContentLineReader lines(f.fd, 0, static_cast<uint64_t>(st.st_size));
    size_t depth = 0;
    bool inEvent = false, eventTooLarge = false;
    size_t eventAt = 0, eventBytes = 0;
    uint64_t eventOffset = 0, eventLine = 0;
    for (ical::ContentLine line; lines.next(line);) {
      Batch& batch = batches[filling];
      if (line.tooLong) {
        batch.pieces.push_back({0, 0, tooLongLine(line), 0, 0});
        continue;
      }
      std::string_view text = line.text;
      bool begins = startsWith(text, "BEGIN:"), ends = startsWith(text, "END:");
      if (begins) ++depth;
      if (begins && depth == 2 && firstLineOf(line) == "BEGIN:VEVENT") {
        inEvent = true;
        eventTooLarge = false;
        eventAt = batch.text.size();
        eventBytes = 0;
        eventOffset = line.offset;
        eventLine = line.number;
      }
      if (inEvent && !eventTooLarge) {
        // The bound is on the whole event, as it is read again in the end.
        eventBytes += text.size();
        if (eventBytes > kMaxEventBytes) {
          eventTooLarge = true;
          batch.text.resize(eventAt);
        } else if (keptInStream(text, depth)) {
          batch.text.append(text);
        }
      }
      if (ends) {
        if (inEvent && depth == 2) {
          inEvent = false;
          if (eventTooLarge || line.offset + line.size - eventOffset > UINT32_MAX) {
            batch.pieces.push_back({0, 0,
                                    "skipped the event from line " + std::to_string(eventLine) +
                                        ": it is larger than " +
                                        std::to_string(kMaxEventBytes >> 20) + " MiB",
                                    0, 0});
          } else {
            batch.pieces.push_back({eventAt,
                                    batch.text.size() - eventAt,
                                    {},
                                    eventOffset,
                                    line.offset + line.size - eventOffset});
            if (batch.text.size() >= kBatchBytes) handOver();
          }
        }
        if (depth > 0) --depth;
      }
    }
    handOver();
    pool.finish();
    takeIn(batches[1 - filling]);
  }

  ParsePool& parsePool() {
    if (!pool_) pool_ = std::make_unique<ParsePool>(kParseThreads);
    return *pool_;
  }

  // A component for an item: the one kept, or its event read again from its file.
  struct Component {
    icalcomponent* component = nullptr;
    icalcomponent* parent = nullptr;  // the calendar it is attached to for the while
    bool owned = false;
    Component() = default;
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;
    Component(Component&& o) noexcept
        : component(std::exchange(o.component, nullptr)), parent(o.parent), owned(o.owned) {}
    ~Component() {
      if (component && parent) icalcomponent_remove_component(parent, component);
      if (component && owned) icalcomponent_free(component);
    }
    icalcomponent* get() const { return component; }
  };

  // A streamed file's event as it stands in the file, whole.
  std::string eventText(const Item& item) {
    CalendarFile& f = files_[item.file];
    // An event shorter than the bound on lines has no line to leave out.
    std::string text;
    if (item.length <= ical::kMaxLineBytes) {
      text.resize(item.length);
      ssize_t got = ::pread(f.fd, text.data(), text.size(), static_cast<off_t>(item.offset));
      text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    } else {
      // Its lines past the bound left out, as when it was first read: at most kMaxEventBytes.
      ical::ContentLineReader lines(f.fd, item.offset, item.length);
      for (ical::ContentLine line; lines.next(line);) {
        if (!line.tooLong) text.append(line.text);
      }
    }
    return text;
  }

  // The component of an item with what places it in time: the one kept (a streamed file's
  // keeps only the properties that do, see keptInStream), or its event read again whole.
  Component componentOf(const Item& item) {
    Component c;
    CalendarFile& f = files_[item.file];
    if (f.fd < 0 || item.held) {
      c.component = item.held;
    } else {
      c.component = ical::parseText(eventText(item));
      c.owned = true;
      if (!c.component) c.component = icalcomponent_new_vevent();  // the file changed under us
    }
    if (f.calendar && !icalcomponent_get_parent(c.component)) {
      icalcomponent_add_component(f.calendar.get(), c.component);
      c.parent = f.calendar.get();
    }
    return c;
  }

  // A component of the item's file, attached to its calendar for the while.
  Component attached(const Item& item, icalcomponent* component) {
    Component c;
    c.component = component;
    CalendarFile& f = files_[item.file];
    if (f.calendar && !icalcomponent_get_parent(component)) {
      icalcomponent_add_component(f.calendar.get(), component);
      c.parent = f.calendar.get();
    }
    return c;
  }

  static size_t heldCost(const Item& item) {
    return item.length + kHeldCostPerLine * (item.length / 64 + 4);
  }

  void release(Item& item) {
    CalendarFile& f = files_[item.file];
    if (f.fd >= 0 && item.held) {
      held_ -= std::min(held_, heldCost(item));
      --heldCount_;
      icalcomponent_free(item.held);
    }
    if (f.fd >= 0) item.held = nullptr;
  }

  void releaseHeld() {
    for (auto& [start, item] : heldOrder_) release(*item);
    heldOrder_.clear();
  }

  // Keeps a streamed file's component with its item, letting go of the latest kept ones while
  // more would be kept than the bounds allow; false, with nothing kept, when the item is the
  // latest itself.
  bool hold(Item& item) {
    const size_t cost = heldCost(item);
    while (held_ + cost > heldBytes_ || heldCount_ + 1 > kHeldEvents) {
      if (heldOrder_.empty() || !(item.start < heldOrder_.front().first)) {
        item.held = nullptr;
        return false;
      }
      std::pop_heap(heldOrder_.begin(), heldOrder_.end());
      auto [start, latest] = heldOrder_.back();
      heldOrder_.pop_back();
      // An entry whose item has since been replaced by a later copy may be stale.
      if (latest->held && latest->start == start) release(*latest);
    }
    held_ += cost;
    ++heldCount_;
    heldOrder_.emplace_back(item.start, &item);
    std::push_heap(heldOrder_.begin(), heldOrder_.end());
    if (heldOrder_.size() > 4 * kHeldEvents) {  // many copies replaced: drop their entries
      std::erase_if(heldOrder_,
                    [](const auto& e) { return !e.second->held || e.second->start != e.first; });
      std::make_heap(heldOrder_.begin(), heldOrder_.end());
    }
    return true;
  }

  std::optional<Span> spanOf(icalcomponent* event, size_t file, std::string_view uid,
                             bool report = true) {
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
      if (report) problem(file, "ignored DTEND of " + describe(uid) + ": it is before DTSTART");
      end.reset();
    }
    std::optional<int> seconds;
    if (!end && duration) {
      seconds = icaldurationtype_as_int(icalproperty_get_duration(duration));
      if (*seconds < 0) {
        if (report) problem(file, "ignored DURATION of " + describe(uid) + ": it is negative");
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

  static std::string_view uidOf(const Series& s) { return {s.uid, s.uidSize}; }

  std::string_view idOf(size_t index) {
    const Series& s = series_[index];
    if (s.plainId) return uidOf(s);
    return ids_.try_emplace(index, unicode::validUtf8(std::string(uidOf(s)))).first->second;
  }

  // The series of `uid`, made when it is new: UIDs in an open-addressed table of series
  // indexes, so that a calendar of a million events holds a few bytes for each.
  size_t seriesOf(std::string_view uid) {
    if (uid.empty()) {
      series_.emplace_back();  // without a UID, every component is its own event
      return series_.size() - 1;
    }
    if ((uidCount_ + 1) * 2 > uidSlots_.size()) growUidSlots();
    size_t mask = uidSlots_.size() - 1;
    for (size_t slot = std::hash<std::string_view>{}(uid)&mask;; slot = (slot + 1) & mask) {
      uint32_t at = uidSlots_[slot];
      if (at == 0) {
        Series s;
        s.uid = uids_.add(uid);
        s.uidSize = static_cast<uint32_t>(uid.size());
        s.plainId = std::all_of(uid.begin(), uid.end(), [](char c) { return (c & 0x80) == 0; }) ||
                    unicode::validUtf8(std::string(uid)) == uid;
        series_.push_back(s);
        uidSlots_[slot] = static_cast<uint32_t>(series_.size());
        ++uidCount_;
        return series_.size() - 1;
      }
      if (uidOf(series_[at - 1]) == uid) return at - 1;
    }
  }

  void growUidSlots() {
    std::vector<uint32_t> slots(std::max<size_t>(1024, uidSlots_.size() * 2), 0);
    size_t mask = slots.size() - 1;
    for (uint32_t at : uidSlots_) {
      if (at == 0) continue;
      size_t slot = std::hash<std::string_view>{}(uidOf(series_[at - 1])) & mask;
      while (slots[slot] != 0) slot = (slot + 1) & mask;
      slots[slot] = at;
    }
    uidSlots_ = std::move(slots);
  }

  // Takes one VEVENT into its series; true when its component is kept (a streamed file's,
  // which the caller frees otherwise).
  bool collect(icalcomponent* e, size_t file, uint64_t offset, uint64_t length) {
    const bool streamed = files_[file].fd >= 0;
    const char* rawUid = icalcomponent_get_uid(e);
    std::string_view uid = rawUid ? rawUid : "";
    std::string startError;
    for (auto& [name, text] : timeErrors(e)) {
      if (name == "DTSTART") {
        startError = text;
      } else if (name == "RECURRENCE-ID") {
        // Read as a master it would replace the series it belongs to.
        problem(file, "skipped " + describe(uid) + ": " + text);
        return false;
      } else {
        std::string line = "ignored " + name;
        line += " of " + describe(uid) + ": " + text;
        problem(file, line);
      }
    }
    auto span = spanOf(e, file, uid);
    if (!span) {
      problem(file, "skipped " + describe(uid) + ": " +
                        (startError.empty() ? "it has no usable DTSTART" : startError));
      return false;
    }
    Item item;
    item.start = span->start;
    item.end = span->end;
    item.allDay = span->allDay;
    item.offset = offset;
    item.length = static_cast<uint32_t>(length);
    item.file = static_cast<uint32_t>(file);
    item.held = e;
    item.repeats = icalcomponent_get_first_property(e, ICAL_RRULE_PROPERTY) ||
                   icalcomponent_get_first_property(e, ICAL_RDATE_PROPERTY);
    item.excludes = icalcomponent_get_first_property(e, ICAL_EXDATE_PROPERTY) != nullptr;
    std::optional<Instant> recurrenceId;
    icaltimetype rawRecurrenceId{};
    if (icalproperty* rid = icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY)) {
      recurrenceId = ical::propertyInstant(rid, e, &rawRecurrenceId);
      if (!recurrenceId) {
        problem(file, "skipped " + describe(uid) + ": its RECURRENCE-ID cannot be read");
        return false;
      }
    }
    // Only what can reach the window is kept parsed, the earliest first.
    auto keep = [&](Item& kept, bool needed) {
      if (!streamed) return true;
      if (!needed) {
        kept.held = nullptr;
        return false;
      }
      return hold(kept);
    };
    const bool inWindow = occursInWindow(window_, item.start, item.end);
    size_t index = seriesOf(uid);
    Series& s = series_[index];
    if (!recurrenceId) {
      // A later copy of the same version replaces the earlier one too.
      if (s.hasMaster && versionOf(e) < versionOfItem(s.master)) return false;
      if (s.hasMaster) release(s.master);
      s.hasMaster = true;
      s.master = item;
      return keep(s.master, item.repeats || item.excludes || inWindow);
    }
    Override o;
    o.item = item;
    o.version = versionOf(e);
    o.recurrenceStart = recurrenceId->time_since_epoch().count();
    o.recurrenceDate = dateKeyOf(rawRecurrenceId, *recurrenceId);
    o.earlier = s.lastOverride;
    overrides_.push_back(o);
    s.lastOverride = static_cast<uint32_t>(overrides_.size());
    return keep(overrides_.back().item, inWindow);
  }

  Version versionOfItem(const Item& item) {
    if (item.held) return versionOf(item.held);
    Component c = componentOf(item);
    return versionOf(c.get());
  }

  void expand(size_t index, std::string_view id, EarliestCandidates& kept) {
    const Series& s = series_[index];
    std::string_view uid = uidOf(s);
    auto offer = [&](const Item& item) {
      if (!occursInWindow(window_, item.start, item.end)) return;
      kept.offer({item.start, item.end, item.allDay, &item, id, 0});
    };
    const bool allDaySeries = s.hasMaster && s.master.allDay;
    // Overrides by the occurrence they replace: its date in an all-day series, else its start.
    auto keyOf = [&](const Override& o) {
      return allDaySeries ? o.recurrenceDate : o.recurrenceStart;
    };
    std::vector<const Override*> inOrder;
    for (uint32_t at = s.lastOverride; at != kNoOverride; at = overrides_[at - 1].earlier) {
      inOrder.push_back(&overrides_[at - 1]);
    }
    std::map<int64_t, const Override*> overrides;
    for (auto o = inOrder.rbegin(); o != inOrder.rend(); ++o) {
      auto [it, added] = overrides.try_emplace(keyOf(**o), *o);
      if (!added && !((*o)->version < it->second->version)) it->second = *o;
    }

    if (s.hasMaster) {
      const Item& master = s.master;
      if (!master.repeats && (!master.excludes || overrides.empty())) {
        offer(master);
      } else {
        Component component = componentOf(master);
        icalcomponent* m = component.get();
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
          const Override& o = *it->second;
          bool removed = excludedStarts.count(o.recurrenceStart) ||
                         excludedDates.count(allDaySeries ? it->first : o.recurrenceDate);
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
        if (!master.repeats) {
          offer(master);
        } else if (auto span = spanOf(m, master.file, uid, false)) {
          expandMaster(uid, id, master, m, *span, kept, excluded);
        }
      }
    }
    for (const auto& [key, o] : overrides) offer(o->item);
  }

  template <typename Excluded>
  void expandMaster(std::string_view uid, std::string_view id, const Item& master, icalcomponent* m,
                    const Span& span, EarliestCandidates& kept, Excluded excluded) {
    const MasterOccurrences found = occurrencesOf(m, span, window_, *budget_, kept, excluded);
    for (const RuleNote& note : found.notes) {
      if (note.outcome == RuleOutcome::unsupported) {
        problem(master.file,
                "ignored RRULE of " + describe(uid) + ": " + note.rule + " cannot be expanded");
      } else if (note.outcome == RuleOutcome::neverMatches) {
        if (!neverMatching_.count(master.file)) {
          neverMatching_.insert(master.file);
          problem(master.file, "ignored RRULE of " + describe(uid) + ": " + note.rule +
                                   " can never match (and every such rule of this file)");
        }
      } else if (note.outcome == RuleOutcome::budgetSpent) {
        // The budget is gone for the series after it too: one line a file says so.
        if (budgetSpentIn_.insert(master.file).second) {
          problem(master.file, "stopped expanding " + describe(uid) +
                                   " and every later series of this file: their recurrences "
                                   "need more work than one read allows");
        }
      }
    }
    if (found.cut) {
      problem(master.file, "stopped expanding " + describe(uid) + ": only its first " +
                               std::to_string(calendarMaxItems) +
                               " occurrences in the window are read");
    }
    for (const auto& [start, end] : found.starts) {
      if (occursInWindow(window_, start, end))
        kept.offer({start, end, span.allDay, &master, id, 0});
    }
  }

  std::string path_;
  ical::UserAddresses user_;
  uint64_t streamFrom_;
  size_t heldBytes_;
  TimeWindow window_{};
  std::optional<ical::ExpansionBudget> budget_;
  std::vector<CalendarFile> files_;  // the files of the last read, kept with their calendars
  std::vector<size_t> problems_;     // diagnostics per file
  std::set<size_t> neverMatching_;   // files with a rule that can never match
  std::set<size_t> budgetSpentIn_;   // files whose expansion the budget stopped
  std::deque<Series> series_;        // items stay where they are as more come
  std::deque<Override> overrides_;
  UidText uids_;
  std::vector<uint32_t> uidSlots_;  // series indexes from 1 by UID; 0 is free
  size_t uidCount_ = 0;
  std::unordered_map<size_t, std::string> ids_;  // ids of UIDs that are not valid UTF-8
  size_t held_ = 0;                              // the cost of the components kept
  size_t heldCount_ = 0;
  std::vector<std::pair<Instant, Item*>> heldOrder_;  // a max-heap of kept items by start
  std::unique_ptr<ParsePool> pool_;
  std::vector<ComponentPtr> readAgain_;  // the last read's events read again for their fields
};

// Files from this size on are read as a stream of their events.
constexpr uint64_t kStreamBytes = uint64_t{1} << 20;

}  // namespace

std::unique_ptr<CalendarStore> makeIcsCalendarStore(std::string path,
                                                    std::vector<std::string> userAddresses) {
  return std::make_unique<IcsCalendarStore>(
      std::move(path), ical::UserAddresses{std::move(userAddresses), {}}, kStreamBytes, kHeldBytes);
}

std::unique_ptr<CalendarStore> makeIcsCalendarStoreWithLookup(std::string path,
                                                              UserAddressLookup userAddresses) {
  return std::make_unique<IcsCalendarStore>(
      std::move(path),
      ical::UserAddresses{{}, std::make_shared<ical::UserAddressSource>(std::move(userAddresses))},
      kStreamBytes, kHeldBytes);
}

std::unique_ptr<CalendarStore> makeIcsCalendarStoreStreamingFrom(
    std::string path, std::vector<std::string> userAddresses, uint64_t bytes, size_t heldBytes) {
  return std::make_unique<IcsCalendarStore>(
      std::move(path), ical::UserAddresses{std::move(userAddresses), {}}, bytes, heldBytes);
}

}  // namespace qh
