// Expanding one recurrence rule into the starts that matter for a query window: seeking to the
// window instead of stepping from DTSTART where the rule allows it, stopping at the window's end
// or when the caller has enough, and within a budget of work shared by a whole read.
#pragma once

#include <libical/ical.h>

#include <cstdint>
#include <functional>

#include "calendar_core/time_window.h"

namespace qh::ical {

// Steps of rule iteration left for a read. Every generated candidate costs one.
class ExpansionBudget {
 public:
  explicit ExpansionBudget(uint64_t steps) : left_(steps) {}
  bool take(uint64_t steps = 1) {
    if (left_ < steps) {
      left_ = 0;
      return false;
    }
    left_ -= steps;
    return true;
  }
  bool spent() const { return left_ == 0; }

 private:
  uint64_t left_;
};

// DTSTART of a series as the expansion needs it.
struct SeriesStart {
  icaltimetype wall{};           // its value without a zone; is_date for an all-day series
  icaltimezone* zone = nullptr;  // UTC, the named zone, or nothing for local dates and times
};

enum class RuleOutcome {
  done,          // every start up to `to` was given (or the caller stopped)
  budgetSpent,   // the budget ran out first
  unsupported,   // the rule cannot be expanded (libical refuses it, or it is self-contradictory)
  neverMatches,  // its parts rule out every day (the 30th of February), so it gives nothing
};

// Calls `take` with each start of `rule` (from `start` on) that lies in [from, to], in
// increasing order, until `take` returns false. DTSTART itself is not added unless the rule
// yields it.
RuleOutcome expandRule(const icalrecurrencetype& rule, const SeriesStart& start, Instant from,
                       Instant to, ExpansionBudget& budget,
                       const std::function<bool(Instant)>& take);

}  // namespace qh::ical
