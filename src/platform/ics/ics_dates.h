// Dates and times of calendar events: all-day dates as numbers, local midnights, a component's
// span, the errors libical left on the properties that place it in time, and its version.
#pragma once

#include <libical/ical.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "calendar_core/time_window.h"

namespace qh::ical {

// Whole days from the date of `a` to the date of `b`.
int daysBetween(const icaltimetype& a, const icaltimetype& b);
// The local midnight `days` days after the local date of `start`.
Instant localMidnightAfter(Instant start, int days);
// A calendar date as one number (20250416), for matching all-day occurrences by their date.
int64_t dateKey(int year, int month, int day);
// The local date of an instant, as dateKey gives it.
int64_t localDateKey(Instant at);
// The date a RECURRENCE-ID or EXDATE names: its own wall-clock date unless it is given in UTC
// (then the local date of that instant).
int64_t dateKeyOf(const icaltimetype& raw, Instant at);

// Start, end and all-day flag of a component, from DTSTART and DTEND or DURATION.
struct Span {
  Instant start;
  Instant end;
  bool allDay = false;
  icaltimetype rawStart{};
  int days = 0;                         // all-day length in days
  std::chrono::microseconds length{0};  // timed length
};

// The errors libical left on a component for the properties that place it in time, by
// property name ("Can't parse as DATE-TIME value in DTEND property. ...").
std::vector<std::pair<std::string, std::string>> timeErrors(icalcomponent* event);

// Which of two copies of an event is the newer: SEQUENCE, then DTSTAMP, then LAST-MODIFIED.
struct Version {
  int sequence = 0;
  time_t stamp = 0;
  time_t modified = 0;
  bool operator<(const Version& other) const {
    return std::tie(sequence, stamp, modified) <
           std::tie(other.sequence, other.stamp, other.modified);
  }
};
Version versionOf(icalcomponent* event);

}  // namespace qh::ical
