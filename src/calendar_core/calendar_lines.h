// The one line a calendar run writes: the events found, or why the calendar could not be read.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar_core/event_matching.h"
#include "calendar_core/time_window.h"

namespace qh {

enum class CalendarUnavailableReason {
  accessDenied,
  writeOnlyAccess,
  notDetermined,
  timeout,
  noCalendars
};

// "access-denied", "write-only-access", "not-determined", "timeout", "no-calendars".
std::string_view toString(CalendarUnavailableReason reason);
std::string_view message(CalendarUnavailableReason reason);
// Every reason ends the process with 1.
int exitCode(CalendarUnavailableReason reason);

nlohmann::ordered_json toJson(const Attendee& attendee);
nlohmann::ordered_json toJson(const CalendarMatch& match);

// {"type":"calendar-events","source":...,"from":...,"to":...,"events":[...]}
nlohmann::ordered_json calendarEventsLine(const TimeWindow& window,
                                          const std::vector<CalendarMatch>& events,
                                          std::string_view source);
// The same line as text, as the emitter would encode calendarEventsLine, written straight from
// the matches: a calendar line can hold tens of thousands of attendees, and building the JSON
// value first costs more than encoding it. Nothing when a number is not finite.
std::optional<std::string> encodeCalendarEventsLine(const TimeWindow& window,
                                                    const std::vector<CalendarMatch>& events,
                                                    std::string_view source);
// {"type":"error","code":"calendar-unavailable","reason":...,"message":...,"fatal":true}
nlohmann::ordered_json calendarUnavailableLine(CalendarUnavailableReason reason);

}  // namespace qh
