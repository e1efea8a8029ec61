/*
 * Turns the two window texts into instants and decides how events relate to the window between
 * them. Parsing runs from TimeWindow::parse through parseISODate to parseForm, which reads fixed
 * character positions and yields UTC microseconds or nothing. The event functions treat an event
 * as half-open, so its end is not part of it, and they handle a zero-length window separately
 * because a share of no time can't be divided out. Nothing here keeps state between calls.
 */
#include "calendar_core/time_window.h"

#include <cmath>
#include <cstdio>

#include "base/timestamp.h"

namespace qh {
namespace {

using namespace std::chrono;

// Reads exactly `count` digits without sign or blanks. On failure `value` may hold a partial
// number, so callers use it only after a true result.
bool digits(std::string_view text, size_t pos, size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

std::optional<Instant> parseForm(std::string_view text, bool withFraction) {
  int year, month, day, hour, minute, second;
  // The first digits call proves four characters and the size check nineteen, so the fixed indexes
  // up to 18 below stay inside the text. The order of these conditions matters.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
      text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  long long micros = 0;
  if (withFraction) {
    if (pos >= text.size() || text[pos] != '.') return std::nullopt;
    ++pos;
    size_t first = pos;
    // The scale starts at a tenth of a second in microseconds and reaches 0 after six digits, so
    // further digits are consumed but add nothing: ".5" gives 500000 and ".1234567" gives 123456.
    long long scale = 100000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      micros += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A point with no digit after it is rejected.
    if (pos == first) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  int offsetMinutes = 0;
  char zone = text[pos];
  if (zone == 'Z' || zone == 'z') {
    ++pos;
  } else if (zone == '+' || zone == '-') {
    int oh, om;
    // The digits call covers a text that ends early. The colon is required, so "+0200" fails, as
    // does an offset of hours alone.
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offsetMinutes = (oh * 60 + om) * (zone == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone, even a blank, makes the text invalid.
  if (pos != text.size()) return std::nullopt;
  // A leap second (:60) is accepted as RFC 3339 allows and lands on the next second.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // Rejects dates the calendar lacks, such as month 13 or 30 February, before the conversion to
  // days.
  if (!date.ok()) return std::nullopt;
  // The offset is subtracted because local time is UTC plus offset: 12:00+02:00 gives 120 minutes
  // and becomes 10:00 UTC.
  Instant instant = time_point_cast<microseconds>(sys_days(date)) + hours(hour) + minutes(minute) +
                    seconds(second) + microseconds(micros) - minutes(offsetMinutes);
  return instant;
}

double secondsOf(microseconds d) { return static_cast<double>(d.count()) / 1e6; }

}  // namespace

// At most one form can match: the first demands a point after the seconds, and the second fails on
// one because it expects the zone there.
std::optional<Instant> parseISODate(std::string_view text) {
  if (auto instant = parseForm(text, true)) return instant;
  return parseForm(text, false);
}

std::variant<TimeWindow, WindowError> TimeWindow::parse(std::string_view from,
                                                        std::string_view to) {
  auto start = parseISODate(from);
  if (!start) {
    return WindowError{"--from must be an ISO 8601 date-time with a zone, got " +
                       std::string(from)};
  }
  auto end = parseISODate(to);
  if (!end) {
    return WindowError{"--to must be an ISO 8601 date-time with a zone, got " + std::string(to)};
  }
  // Equal ends pass and give a zero-length window, which overlapRatio and occursInWindow both
  // handle. A span of exactly the maximum passes too.
  if (*end < *start) return WindowError{"--to must not be before --from"};
  if (*end - *start > days(calendarMaxWindowDays)) {
    return WindowError{"the window may be at most " + std::to_string(calendarMaxWindowDays) +
                       " days"};
  }
  return TimeWindow{*start, *end};
}

std::string isoString(Instant instant) {
  // system_clock counts nanoseconds here, which reach only from 1678 to 2262.
  constexpr auto kLow = sys_days(std::chrono::year(1678) / 1 / 1);
  constexpr auto kHigh = sys_days(std::chrono::year(2262) / 1 / 1);
  if (instant >= kLow && instant < kHigh) {
    return Timestamp::string(time_point_cast<system_clock::duration>(instant));
  }
  // Rounding down, not toward zero, keeps the time of day non-negative for instants before 1970.
  auto ms = floor<milliseconds>(instant);
  auto day = floor<days>(ms);
  year_month_day date(day);
  hh_mm_ss<milliseconds> time(ms - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()),
                int(time.subseconds().count()));
  return buf;
}

double overlapRatio(const TimeWindow& window, Instant start, Instant end) {
  double length = secondsOf(window.end - window.start);
  // A zero-length window counts as fully covered when the event spans its instant. This also keeps
  // the division below from dividing by zero.
  if (length <= 0) return (start <= window.start && window.start < end) ? 1 : 0;
  Instant overlapStart = start >= window.start ? start : window.start;
  Instant overlapEnd = end < window.end ? end : window.end;
  double overlap = secondsOf(overlapEnd - overlapStart);
  // An event outside the window gives a negative overlap, and one that only touches its edge gives
  // 0.
  if (overlap <= 0) return 0;
  double ratio = overlap / length;
  if (!(ratio >= 0)) return 0;
  if (ratio > 1) ratio = 1;
  // For a 60-minute window with 20 minutes covered, 0.33333 becomes 333 and then 0.333. A tiny
  // overlap can round to 0, so a result of 0 doesn't prove that the event lies outside.
  return std::round(ratio * 1000) / 1000;
}

bool occursInWindow(const TimeWindow& window, Instant start, Instant end) {
  if (window.start == window.end) return start <= window.start && window.start < end;
  // An instant event at the window's start counts and one at its end doesn't. The general test
  // below would lose the one at the start, since its end isn't after the window's start.
  if (start == end) return start >= window.start && start < window.end;
  return start < window.end && end > window.start;
}

}  // namespace qh
