/*
 * Turns libical's dates into numbers and instants that can be compared, and reads an event's
 * version and the errors on its dates. All-day arithmetic goes by calendar date, not by hours, so
 * a clock change does not shift it. dateKeyOf leads a UTC time through localDateKey, and versionOf
 * takes its two times through secondsOf.
 */
#include "platform/ics/ics_dates.h"

#include <string_view>
#include <tuple>

#include "platform/ics/ical_mapping.h"

namespace qh::ical {
namespace {

using namespace std::chrono;

time_t secondsOf(icalproperty* p, icaltimetype (*get)(const icalproperty*)) {
  // Zero stands for a missing, null or invalid time alike; versionOf stores it as it is.
  if (!p) return 0;
  icaltimetype t = get(p);
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return 0;
  return icaltime_as_timet_with_zone(t, icaltimezone_get_utc_timezone());
}

}  // namespace

// Times of day do not count, and an earlier `b` gives a negative number: 27 February to 2 March
// 2025 is 3.
int daysBetween(const icaltimetype& a, const icaltimetype& b) {
  auto day = [](const icaltimetype& t) {
    return sys_days(std::chrono::year(t.year) / t.month / t.day);
  };
  return static_cast<int>((day(b) - day(a)).count());
}

Instant localMidnightAfter(Instant start, int days) {
  // Rounds down, not towards zero: half a second before 1970 must give -1, as 0 could already be
  // the next day.
  auto seconds = static_cast<time_t>(floor<std::chrono::seconds>(start.time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&seconds, &tm);
  icaltimetype date = icaltime_null_time();
  date.year = tm.tm_year + 1900;
  date.month = tm.tm_mon + 1;
  date.day = tm.tm_mday;
  date.is_date = 1;
  icaltime_adjust(&date, days, 0, 0, 0);
  return toInstant(date, nullptr);
}

int64_t dateKey(int year, int month, int day) {
  return int64_t{year} * 10000 + int64_t{month} * 100 + day;
}

int64_t localDateKey(Instant at) {
  auto seconds = static_cast<time_t>(floor<std::chrono::seconds>(at.time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return dateKey(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

int64_t dateKeyOf(const icaltimetype& raw, Instant at) {
  // 23:00 UTC on 16 April is 17 April in a zone two hours ahead, so the raw fields would give the
  // wrong key.
  if (!raw.is_date && icaltime_is_utc(raw)) return localDateKey(at);
  return dateKey(raw.year, raw.month, raw.day);
}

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
      // The leading space keeps a name such as X-RDATE from passing for RDATE.
      std::string in = " " + std::string(name) + " property";
      if (error.find(in) != std::string_view::npos) {
        out.emplace_back(std::string(name), std::string(error));
        break;
      }
    }
  }
  return out;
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

}  // namespace qh::ical
