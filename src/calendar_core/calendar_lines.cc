#include "calendar_core/calendar_lines.h"

namespace qh {

std::string_view toString(CalendarUnavailableReason reason) {
  switch (reason) {
    case CalendarUnavailableReason::accessDenied:
      return "access-denied";
    case CalendarUnavailableReason::writeOnlyAccess:
      return "write-only-access";
    case CalendarUnavailableReason::notDetermined:
      return "not-determined";
    case CalendarUnavailableReason::timeout:
      return "timeout";
    case CalendarUnavailableReason::noCalendars:
      return "no-calendars";
  }
  return "no-calendars";
}

std::string_view message(CalendarUnavailableReason reason) {
  switch (reason) {
    case CalendarUnavailableReason::accessDenied:
      return "calendar access was denied by the calendar service";
    case CalendarUnavailableReason::writeOnlyAccess:
      return "only add-events access was granted; reading events needs full calendar access";
    case CalendarUnavailableReason::notDetermined:
      return "calendar access has not been granted yet";
    case CalendarUnavailableReason::timeout:
      return "the calendar service did not answer in time";
    case CalendarUnavailableReason::noCalendars:
      return "no calendars are set up in the desktop calendar";
  }
  return "";
}

int exitCode(CalendarUnavailableReason) { return 1; }

nlohmann::ordered_json toJson(const Attendee& attendee) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The members' vector would otherwise grow by copying its const keys.
  j.get_ref<nlohmann::ordered_json::object_t&>().reserve(5);
  if (attendee.email) j["email"] = *attendee.email;
  if (attendee.name) j["name"] = *attendee.name;
  j["isOrganizer"] = attendee.isOrganizer;
  j["isSelf"] = attendee.isSelf;
  if (attendee.responseStatus) j["responseStatus"] = toString(*attendee.responseStatus);
  return j;
}

nlohmann::ordered_json toJson(const CalendarMatch& match) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j.get_ref<nlohmann::ordered_json::object_t&>().reserve(11);
  j["eventId"] = match.eventId;
  j["title"] = match.title;
  j["start"] = match.start;
  j["end"] = match.end;
  j["allDay"] = match.allDay;
  nlohmann::ordered_json people = nlohmann::ordered_json::array();
  people.get_ref<nlohmann::ordered_json::array_t&>().reserve(match.attendees.size());
  for (const Attendee& a : match.attendees) people.push_back(toJson(a));
  j["attendees"] = std::move(people);
  if (match.location) j["location"] = *match.location;
  if (match.meetingLink) j["meetingLink"] = *match.meetingLink;
  j["source"] = match.source;
  j["platformGuess"] = toString(match.platformGuess);
  j["overlapRatio"] = match.overlapRatio;
  return j;
}

nlohmann::ordered_json calendarEventsLine(const TimeWindow& window,
                                          const std::vector<CalendarMatch>& events,
                                          std::string_view source) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = "calendar-events";
  j["source"] = source;
  j["from"] = isoString(window.start);
  j["to"] = isoString(window.end);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  list.get_ref<nlohmann::ordered_json::array_t&>().reserve(events.size());
  for (const CalendarMatch& m : events) list.push_back(toJson(m));
  j["events"] = std::move(list);
  return j;
}

nlohmann::ordered_json calendarUnavailableLine(CalendarUnavailableReason reason) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = "error";
  j["code"] = "calendar-unavailable";
  j["reason"] = toString(reason);
  j["message"] = message(reason);
  j["fatal"] = true;
  return j;
}

}  // namespace qh
