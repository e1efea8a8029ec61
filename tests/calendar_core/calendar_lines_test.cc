#include "calendar_core/calendar_lines.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

Instant at(const char* text) { return parseISODate(text).value(); }

TEST(CalendarLines, EventsLineKeysInOrderAndAbsentMembersLeftOut) {
  TimeWindow window{at("2025-03-04T10:00:00+01:00"), at("2025-03-04T10:00:00Z")};
  CalendarMatch match;
  match.eventId = "E1";
  match.title = "Weekly sync";
  match.start = "2025-03-04T09:00:00.000Z";
  match.end = "2025-03-04T09:30:00.000Z";
  match.attendees = {{std::nullopt, "Ann Lee", true, false, ResponseStatus::accepted},
                     {"bo@example.com", std::nullopt, false, true, std::nullopt}};
  match.source = "eds";
  match.overlapRatio = 0.5;
  EXPECT_EQ(calendarEventsLine(window, {match}, "eds").dump(),
            R"({"type":"calendar-events","source":"eds","from":"2025-03-04T09:00:00.000Z",)"
            R"("to":"2025-03-04T10:00:00.000Z","events":[{"eventId":"E1","title":"Weekly sync",)"
            R"("start":"2025-03-04T09:00:00.000Z","end":"2025-03-04T09:30:00.000Z",)"
            R"("allDay":false,"attendees":[{"name":"Ann Lee","isOrganizer":true,"isSelf":false,)"
            R"("responseStatus":"accepted"},{"email":"bo@example.com","isOrganizer":false,)"
            R"("isSelf":true}],"source":"eds","platformGuess":"unknown","overlapRatio":0.5}]})");

  match.location = "Room 1";
  match.meetingLink = "https://zoom.us/j/1";
  match.platformGuess = Platform::zoom;
  match.attendees.clear();
  EXPECT_EQ(toJson(match).dump(),
            R"({"eventId":"E1","title":"Weekly sync","start":"2025-03-04T09:00:00.000Z",)"
            R"("end":"2025-03-04T09:30:00.000Z","allDay":false,"attendees":[],)"
            R"("location":"Room 1","meetingLink":"https://zoom.us/j/1","source":"eds",)"
            R"("platformGuess":"zoom","overlapRatio":0.5})");
  EXPECT_EQ(calendarEventsLine(window, {}, "ics").dump(),
            R"({"type":"calendar-events","source":"ics","from":"2025-03-04T09:00:00.000Z",)"
            R"("to":"2025-03-04T10:00:00.000Z","events":[]})");
}

TEST(CalendarLines, UnavailableLineForEveryReason) {
  struct Case {
    CalendarUnavailableReason reason;
    const char* line;
  } cases[] = {
      {CalendarUnavailableReason::accessDenied,
       R"({"type":"error","code":"calendar-unavailable","reason":"access-denied","message":)"
       R"("calendar access was denied by the calendar service","fatal":true})"},
      {CalendarUnavailableReason::writeOnlyAccess,
       R"({"type":"error","code":"calendar-unavailable","reason":"write-only-access","message":)"
       R"("only add-events access was granted; reading events needs full calendar access",)"
       R"("fatal":true})"},
      {CalendarUnavailableReason::notDetermined,
       R"({"type":"error","code":"calendar-unavailable","reason":"not-determined","message":)"
       R"("calendar access has not been granted yet","fatal":true})"},
      {CalendarUnavailableReason::timeout,
       R"({"type":"error","code":"calendar-unavailable","reason":"timeout","message":)"
       R"("the calendar service did not answer in time","fatal":true})"},
      {CalendarUnavailableReason::noCalendars,
       R"({"type":"error","code":"calendar-unavailable","reason":"no-calendars","message":)"
       R"("no calendars are set up in the desktop calendar","fatal":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calendarUnavailableLine(c.reason).dump(), c.line);
    EXPECT_EQ(exitCode(c.reason), 1);
  }
}

}  // namespace
}  // namespace qh
