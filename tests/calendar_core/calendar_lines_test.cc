/*
 * Pins the exact JSON text of calendar output lines, including key order, since consumers see the
 * bytes. One path builds a JSON value from a window and its matches and dumps it; a second path
 * writes the string directly, and the tests hold the two equal over awkward text. Error lines are
 * checked in the same way, together with the exit code that belongs to each reason.
 */
#include "calendar_core/calendar_lines.h"

#include <gtest/gtest.h>

#include <limits>

namespace qh {
namespace {

// Parses a literal time; value() throws on a malformed one, so a typo fails the test instead of
// giving a wrong instant.
Instant at(const char* text) { return parseISODate(text).value(); }

TEST(CalendarLines, EventsLineKeysInOrderAndAbsentMembersLeftOut) {
  // The start carries a +01:00 offset, so 10:00 there is 09:00Z and the window lasts one hour. The
  // output must show both ends in UTC.
  TimeWindow window{at("2025-03-04T10:00:00+01:00"), at("2025-03-04T10:00:00Z")};
  CalendarMatch match;
  match.eventId = "E1";
  match.title = "Weekly sync";
  match.start = "2025-03-04T09:00:00.000Z";
  match.end = "2025-03-04T09:30:00.000Z";
  // The first attendee has no e-mail, the second no name or status. Those keys must be missing
  // from the JSON, not null.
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

  // The same match now gets the optional members it lacked, which shows where location and
  // meetingLink fall among the keys.
  match.location = "Room 1";
  match.meetingLink = "https://zoom.us/j/1";
  match.platformGuess = Platform::zoom;
  match.attendees.clear();
  EXPECT_EQ(toJson(match).dump(),
            R"({"eventId":"E1","title":"Weekly sync","start":"2025-03-04T09:00:00.000Z",)"
            R"("end":"2025-03-04T09:30:00.000Z","allDay":false,"attendees":[],)"
            R"("location":"Room 1","meetingLink":"https://zoom.us/j/1","source":"eds",)"
            R"("platformGuess":"zoom","overlapRatio":0.5})");
  // With no matches, the events key stays and holds an empty array.
  EXPECT_EQ(calendarEventsLine(window, {}, "ics").dump(),
            R"({"type":"calendar-events","source":"ics","from":"2025-03-04T09:00:00.000Z",)"
            R"("to":"2025-03-04T10:00:00.000Z","events":[]})");
}

// The line written straight from the matches must be byte for byte the emitter's encoding of
// the JSON value.
TEST(CalendarLines, EncodedLineIsTheEncodingOfTheJsonValue) {
  TimeWindow window{at("2025-03-04T09:00:00Z"), at("2025-03-04T10:00:00Z")};
  // The reference encoding: -1 keeps the dump on one line, false leaves non-ASCII text unescaped,
  // and replace turns invalid UTF-8 into U+FFFD where the default would throw.
  auto encodeValue = [&](const std::vector<CalendarMatch>& matches) {
    return calendarEventsLine(window, matches, "ics")
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  struct Case {
    const char* what;
    std::string text;
  };
  // The text with other control characters is built with an explicit length of 10 because it holds
  // a NUL, at which a plain C string would end.
  const Case cases[] = {
      {"plain", "Weekly sync"},
      {"empty", ""},
      {"quotes and backslashes", R"(say "hi" \ C:\dir /slash)"},
      {"named control characters", "a\bb\tc\nd\fe\rf"},
      {"other control characters and DEL", std::string("x\x01y\x1F\x7Fz\0end", 10)},
      {"multi-byte UTF-8", "Caf\u00e9 \u4f1a\u8b70 \U0001F600 \u200B"},
      {"invalid UTF-8", "bad \xC3 here \xED\xA0\x80 and \xF4\x90\x80\x80 \xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CalendarMatch match;
    match.eventId = c.text;
    match.title = c.text;
    match.start = "2025-03-04T09:00:00.000Z";
    match.end = "2025-03-04T09:30:00.000Z";
    // The four attendees cover each combination of e-mail and name being present or absent, so
    // separators are tried with every possible first key.
    match.attendees = {{c.text, c.text, true, false, ResponseStatus::needsAction},
                       {std::nullopt, c.text, false, true, std::nullopt},
                       {c.text, std::nullopt, false, false, ResponseStatus::declined},
                       {std::nullopt, std::nullopt, false, false, std::nullopt}};
    match.location = c.text;
    match.meetingLink = c.text;
    match.source = "ics";
    match.platformGuess = Platform::teams;
    match.overlapRatio = 0.333;
    // The second match drops the optional members, so the separator between events and both shapes
    // of an event are tested in one line. Its ratio of 1 must still be written as a floating-point
    // number, 1.0.
    CalendarMatch bare = match;
    bare.attendees.clear();
    bare.location.reset();
    bare.meetingLink.reset();
    bare.allDay = true;
    bare.overlapRatio = 1;
    std::vector<CalendarMatch> matches = {match, bare};
    EXPECT_EQ(encodeCalendarEventsLine(window, matches, "ics"), encodeValue(matches));
  }
  EXPECT_EQ(encodeCalendarEventsLine(window, {}, "ics"), encodeValue({}));

  // The emitter drops a line holding a non-finite number whole.
  CalendarMatch odd;
  odd.overlapRatio = std::numeric_limits<double>::quiet_NaN();
  // The first match is valid, yet the result is nullopt: one NaN ratio costs the whole line, not
  // just its own event.
  EXPECT_EQ(encodeCalendarEventsLine(window, {CalendarMatch{}, odd}, "ics"), std::nullopt);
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
