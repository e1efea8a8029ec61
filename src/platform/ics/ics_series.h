// The events of a read gathered into series: where each usable VEVENT is and what of it the
// read needs, the overrides of each UID, and the earliest occurrences offered, of which a read
// keeps at most calendarMaxItems.
#pragma once

#include <libical/ical.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar_core/time_window.h"
#include "platform/ics/ics_dates.h"
#include "platform/ics/recurrence.h"

namespace qh::ical {

// Where a usable VEVENT is and what of it a read needs before its occurrences: its span, and
// whether its recurrence or exclusions have to be read again from its component.
struct Item {
  Instant start;
  Instant end;
  uint64_t offset = 0;  // a streamed file's event: where it starts
  uint32_t length = 0;  // and how many bytes it spans there
  uint32_t file = 0;
  icalcomponent* held = nullptr;  // its component while it is kept
  bool allDay = false;
  bool repeats = false;   // RRULE or RDATE
  bool excludes = false;  // EXDATE
};

struct Override {
  Item item;
  Version version;
  int64_t recurrenceStart = 0;  // the replaced occurrence's start
  int64_t recurrenceDate = 0;   // and its date, as dateKeyOf gives it
  uint32_t earlier = 0;         // the series' override before it, from 1; 0 ends the list
};

inline constexpr uint32_t kNoOverride = 0;

// The VEVENTs of one UID: one master and the overrides as they came, in the order in which
// their UIDs first appear. The UID is kept in one text for all of them.
struct Series {
  Item master;
  const char* uid = nullptr;  // in the read's UID text
  uint32_t uidSize = 0;
  uint32_t lastOverride = kNoOverride;  // the overrides, latest first
  bool hasMaster = false;
  bool plainId = true;  // the UID is valid UTF-8, so its id is the UID itself
};

// The UIDs of a read, one after another in blocks that never move.
class UidText {
 public:
  const char* add(std::string_view uid) {
    if (blocks_.empty() || used_ + uid.size() > blockSize_) {
      blockSize_ = std::max(kBlock, uid.size());
      blocks_.push_back(std::make_unique<char[]>(blockSize_));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::copy(uid.begin(), uid.end(), at);
    used_ += uid.size();
    return at;
  }
  void clear() {
    blocks_.clear();
    used_ = 0;
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t blockSize_ = 0, used_ = 0;
};

// An occurrence waiting to be an event: kept small, since only the earliest calendarMaxItems
// of a read become events.
struct Candidate {
  Instant start;
  Instant end;
  bool allDay = false;
  const Item* item = nullptr;
  std::string_view id;
  uint64_t order = 0;
};

inline bool earlier(const Candidate& a, const Candidate& b) {
  if (a.start != b.start) return a.start < b.start;
  if (a.id != b.id) return a.id < b.id;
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

// A RRULE of a series that gave no occurrences as it is: one that cannot be expanded, one that
// can never match, or the one at which the read's budget ran out (which ends the series).
struct RuleNote {
  RuleOutcome outcome;
  std::string rule;  // its text
};

// The occurrences of a repeating master `m` that can overlap `window`, each with its end:
// DTSTART, its RDATEs and what its RRULEs give within `budget` (the same rule twice only once),
// less those `excluded` names. Sorted by start, each start once. A rule stops where `kept`
// could keep nothing later, and at calendarMaxItems occurrences in the window (`cut`).
struct MasterOccurrences {
  std::vector<std::pair<Instant, Instant>> starts;
  std::vector<RuleNote> notes;  // in the order of the rules
  bool cut = false;
};
MasterOccurrences occurrencesOf(icalcomponent* m, const Span& span, const TimeWindow& window,
                                ExpansionBudget& budget, const EarliestCandidates& kept,
                                const std::function<bool(Instant)>& excluded);

}  // namespace qh::ical
