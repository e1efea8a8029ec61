#include "platform/ics/ics_series.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "platform/ics/ical_mapping.h"

namespace qh::ical {

using namespace std::chrono;

MasterOccurrences occurrencesOf(icalcomponent* m, const Span& span, const TimeWindow& window,
                                ExpansionBudget& budget, const EarliestCandidates& kept,
                                const std::function<bool(Instant)>& excluded) {
  auto endOf = [&](Instant start) {
    return span.allDay ? localMidnightAfter(start, span.days) : start + span.length;
  };
  icalproperty* firstRule = icalcomponent_get_first_property(m, ICAL_RRULE_PROPERTY);
  icalproperty* firstDate = icalcomponent_get_first_property(m, ICAL_RDATE_PROPERTY);

  // The starts that can overlap the window: from one event length (and a day for the zones)
  // before it to its end.
  const microseconds length = span.allDay ? days(span.days + 1) : span.length;
  const Instant from = window.start - length - days(1);
  const Instant to = window.end;
  MasterOccurrences found;
  if (!excluded(span.start)) found.starts.emplace_back(span.start, span.end);  // DTSTART first

  for (icalproperty* p = firstDate; p;
       p = icalcomponent_get_next_property(m, ICAL_RDATE_PROPERTY)) {
    icaldatetimeperiodtype value = icalproperty_get_rdate(p);
    std::optional<Instant> at, end;
    icalvalue* v = icalproperty_get_value(p);
    if (v && icalvalue_isa(v) == ICAL_PERIOD_VALUE) {
      // A period is read in the RDATE's own zone.
      at = toInstant(value.period.start, icaltime_is_utc(value.period.start)
                                             ? icaltimezone_get_utc_timezone()
                                             : propertyZone(p, m));
      if (!icaltime_is_null_time(value.period.end)) {
        end = toInstant(value.period.end, icaltime_is_utc(value.period.end)
                                              ? icaltimezone_get_utc_timezone()
                                              : propertyZone(p, m));
      } else {
        end = *at + seconds(icaldurationtype_as_int(value.period.duration));
      }
    } else if (v && icalvalue_isa(v) == ICAL_DATETIMEPERIOD_VALUE) {
      icaltimetype time = value.time;
      if (icaltime_is_null_time(time) || !icaltime_is_valid_time(time)) continue;
      at = toInstant(time, time.is_date            ? nullptr
                           : icaltime_is_utc(time) ? icaltimezone_get_utc_timezone()
                                                   : propertyZone(p, m));
    } else {
      at = propertyInstant(p, m);
    }
    if (!at || *at < from || *at > to || excluded(*at)) continue;
    found.starts.emplace_back(*at, end && *end >= *at ? *end : endOf(*at));
  }

  SeriesStart seriesStart;
  seriesStart.wall = span.rawStart;
  seriesStart.wall.zone = nullptr;
  seriesStart.zone =
      span.allDay ? nullptr
      : icaltime_is_utc(span.rawStart)
          ? icaltimezone_get_utc_timezone()
          : propertyZone(icalcomponent_get_first_property(m, ICAL_DTSTART_PROPERTY), m);
  std::set<std::string> rulesSeen;
  bool cut = false;
  for (icalproperty* p = firstRule; p;
       p = icalcomponent_get_next_property(m, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype rule = icalproperty_get_rrule(p);
    // The same rule twice gives the same occurrences; once is enough.
    const char* text = icalproperty_get_value_as_string(p);
    if (text && !rulesSeen.insert(text).second) continue;
    size_t inWindow = 0;
    auto outcome = expandRule(rule, seriesStart, from, to, budget, [&](Instant at) {
      if (excluded(at)) return true;
      Instant end = endOf(at);
      if (!occursInWindow(window, at, end)) return true;
      if (kept.excludes(at)) return false;  // nothing later of this rule can be kept
      // The series' earliest occurrences are all that can be kept of it.
      if (inWindow == calendarMaxItems) {
        cut = true;
        return false;
      }
      ++inWindow;
      found.starts.emplace_back(at, end);
      return true;
    });
    if (outcome == RuleOutcome::budgetSpent) {
      // The budget is gone for the series after it too.
      found.notes.push_back({outcome, text ? text : ""});
      cut = false;
      break;
    }
    if (outcome == RuleOutcome::unsupported || outcome == RuleOutcome::neverMatches) {
      found.notes.push_back({outcome, text ? text : ""});
    }
  }
  found.cut = cut;
  // Duplicate instances (an RDATE repeating DTSTART, two rules that meet) count once.
  std::sort(found.starts.begin(), found.starts.end());
  found.starts.erase(std::unique(found.starts.begin(), found.starts.end(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; }),
                     found.starts.end());
  return found;
}

}  // namespace qh::ical
