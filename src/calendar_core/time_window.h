// The calendar's query window, its instants and their text form, and the calendar limits.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qh {

// Microseconds keep years 0000 to 9999 in range (nanoseconds would not).
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

inline constexpr int calendarMaxWindowDays = 31;
inline constexpr size_t calendarMaxItems = 500;
inline constexpr size_t calendarMaxAttendees = 100;
inline constexpr size_t calendarMaxNotesScanChars = 65536;
// The source tags of the two stores (Evolution Data Server, iCalendar files).
inline constexpr std::string_view calendarSourceEds = "eds";
inline constexpr std::string_view calendarSourceIcs = "ics";

struct WindowError {
  std::string message;
  friend bool operator==(const WindowError&, const WindowError&) = default;
};

struct TimeWindow {
  Instant start;
  Instant end;

  // Validates the --from and --to texts.
  static std::variant<TimeWindow, WindowError> parse(std::string_view from, std::string_view to);

  friend bool operator==(const TimeWindow&, const TimeWindow&) = default;
};

// RFC 3339 date-time with a required zone ("Z" or an offset), with or without a fraction of a
// second; "t", "z" and a blank in place of "T" are read too. Digits beyond microseconds are cut.
std::optional<Instant> parseISODate(std::string_view text);

// UTC with milliseconds (cut, not rounded), in the form of Timestamp::string.
std::string isoString(Instant instant);

// The share of the window that [start, end) covers, rounded to three decimals.
double overlapRatio(const TimeWindow& window, Instant start, Instant end);

// Whether a store's event belongs to what is read for the window: it overlaps the window, an
// instant event lies in it, or, for a zero-length window, the event spans the window's instant.
bool occursInWindow(const TimeWindow& window, Instant start, Instant end);

}  // namespace qh
