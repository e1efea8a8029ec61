// The iCalendar-file store: how components map onto events, recurrences and their exceptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "calendar_core/time_window.h"
#include "platform/calendar_store.h"
#include "tests/platform/ics/ics_readings.h"
#include "tests/support/subprocess.h"

namespace qh {
namespace {

// Writes small iCalendar texts into a temporary folder, reads them back through a CalendarStore
// and compares the events, the counts and, for dropped input, the text on stderr. The fixture's
// cases run once for each reading that test::icsReadings() supplies, so different ways of reading
// a file must agree on one expected result. SetUp pins the process time zone before a case and
// TearDown restores it, because dates and floating times depend on it. Windows and expected
// instants are ISO texts in UTC passed through at(), which takes the parsed value directly and so
// needs well-formed text.
Instant at(const char* text) { return parseISODate(text).value(); }

// Local dates and floating times read in a fixed zone, whatever the machine's.
class IcsStore : public ::testing::TestWithParam<test::IcsReading> {
 protected:
  // Builds the store through the current test parameter. Cases must come through here rather than
  // pick a reading themselves, or they would test the same one on every run. The path may name a
  // file or a folder; user holds the addresses that mark an attendee as the current user.
  static std::unique_ptr<CalendarStore> store(std::string path, std::vector<std::string> user) {
    return GetParam().store(std::move(path), std::move(user));
  }
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (tz) savedTz_ = tz;
    hadTz_ = tz != nullptr;
    // New York is five hours behind UTC in winter and four from 2025-03-09, so a value wrongly
    // taken as UTC, or given the wrong season's offset, shows up in the expected instants.
    setenv("TZ", "America/New_York", 1);
    // Makes the C library take up the changed variable before anything converts a local time.
    tzset();
  }
  // Puts back exactly what SetUp found. An unset TZ and an empty one mean different things to the
  // C library, so hadTz_ decides between restoring and removing.
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  CalendarRead read(const std::string& events, const char* from, const char* to,
                    std::vector<std::string> user = {}) {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the store opens it. Binary mode keeps the bytes as written.
    std::ofstream(dir_.file("cal.ics"), std::ios::binary)
        << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n"
        << events << "END:VCALENDAR\r\n";
    return store(dir_.file("cal.ics"), std::move(user))->read(TimeWindow{at(from), at(to)});
  }

  test::TempDir dir_;
  // Has a meaning only while hadTz_ is true.
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_P(IcsStore, MapsParticipantsStatusAndTexts) {
  auto r = read(
      "BEGIN:VEVENT\r\nUID:u1\r\nSUMMARY:Bad \xFF byte\r\nLOCATION:Room\\, 4\r\n"
      "URL:https://zoom.us/j/1\r\nDESCRIPTION:line\\nnext\r\nSTATUS:CANCELLED\r\n"
      "DTSTART:20250310T100000Z\r\nDURATION:PT45M\r\n"
      "ORGANIZER;CN=Olga;ROLE=CHAIR:mailto:olga@example.com\r\n"
      "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:Ann@Example.com\r\n"
      "ATTENDEE;CUTYPE=ROOM;PARTSTAT=DECLINED:mailto:room@example.com\r\n"
      "ATTENDEE;CUTYPE=RESOURCE;PARTSTAT=TENTATIVE:mailto:beamer@example.com\r\n"
      "ATTENDEE;CUTYPE=GROUP;PARTSTAT=NEEDS-ACTION:mailto:team@example.com\r\n"
      "ATTENDEE;CUTYPE=X-THING;PARTSTAT=DELEGATED:mailto:x@example.com\r\n"
      "END:VEVENT\r\n",
      "2025-03-10T00:00:00Z", "2025-03-11T00:00:00Z", {"ANN@example.com"});
  ASSERT_EQ(r.events.size(), 1u);
  const RawEvent& e = r.events[0];
  EXPECT_EQ(r.calendarCount, 1u);
  EXPECT_EQ(e.id, "u1");
  EXPECT_FALSE(e.isRecurring);
  // A lone 0xFF is not valid UTF-8; it becomes U+FFFD, the three bytes EF BF BD, and the text
  // around it stays.
  EXPECT_EQ(e.title, "Bad \xEF\xBF\xBD byte");
  EXPECT_EQ(e.location, "Room, 4");
  EXPECT_EQ(e.url, "https://zoom.us/j/1");
  EXPECT_EQ(e.notes, "line\nnext");
  EXPECT_TRUE(e.isCancelled);
  EXPECT_EQ(e.start, at("2025-03-10T10:00:00Z"));
  // There is no DTEND, so the end is DTSTART plus DURATION: 10:00 plus 45 minutes.
  EXPECT_EQ(e.end, at("2025-03-10T10:45:00Z"));
  ASSERT_TRUE(e.organizer);
  EXPECT_TRUE(e.organizer->isChair);
  EXPECT_EQ(e.organizer->name, "Olga");
  EXPECT_EQ(e.organizer->url, "mailto:olga@example.com");

  // One row for each ATTENDEE line, in file order. Without CUTYPE an attendee is a person, while
  // the unfamiliar X-THING gives unknown. DELEGATED has no counterpart here and gives no status at
  // all.
  struct Expected {
    ParticipantKind kind;
    std::optional<ResponseStatus> status;
    bool self;
  } expected[] = {
      {ParticipantKind::person, ResponseStatus::accepted, true},
      {ParticipantKind::room, ResponseStatus::declined, false},
      {ParticipantKind::resource, ResponseStatus::tentative, false},
      {ParticipantKind::group, ResponseStatus::needsAction, false},
      {ParticipantKind::unknown, std::nullopt, false},
  };
  // Must stop the case on a mismatch, because the loop uses the attendee index to read expected.
  ASSERT_EQ(e.attendees.size(), std::size(expected));
  for (size_t i = 0; i < e.attendees.size(); ++i) {
    EXPECT_EQ(e.attendees[i].kind, expected[i].kind) << i;
    EXPECT_EQ(e.attendees[i].status, expected[i].status) << i;
    EXPECT_EQ(e.attendees[i].isCurrentUser, expected[i].self) << i;
  }
}

// In January local midnight is 05:00 UTC. DTEND is exclusive for dates, so the 10th to the 12th
// covers two days and ends as the 12th begins.
TEST_P(IcsStore, AllDayAndFloatingTimesAreLocal) {
  auto r = read(
      "BEGIN:VEVENT\r\nUID:day\r\nDTSTART;VALUE=DATE:20250110\r\nDTEND;VALUE=DATE:20250112\r\n"
      "END:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:noend\r\nDTSTART;VALUE=DATE:20250111\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:float\r\nDTSTART:20250110T090000\r\nDTEND:20250110T100000\r\n"
      "END:VEVENT\r\n",
      "2025-01-10T00:00:00Z", "2025-01-13T00:00:00Z");
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0].id, "day");
  EXPECT_TRUE(r.events[0].allDay);
  EXPECT_EQ(r.events[0].start, at("2025-01-10T05:00:00Z"));
  EXPECT_EQ(r.events[0].end, at("2025-01-12T05:00:00Z"));
  // Events come back by start, not in file order: float begins on the 10th at 14:00 UTC, ahead of
  // noend on the 11th, although noend is written first.
  EXPECT_EQ(r.events[1].id, "float");
  EXPECT_EQ(r.events[1].start, at("2025-01-10T14:00:00Z"));
  EXPECT_EQ(r.events[2].id, "noend");
  EXPECT_EQ(r.events[2].end, at("2025-01-12T05:00:00Z"));  // one day when DTEND is missing
}

// COUNT=8 covers 7 to 14 March. The window leaves the 8th to the 12th, and dropping the 10th gives
// four events. The EXDATE of 13:00 UTC matches 09:00 local only at the summer offset, so
// exclusions must be compared as instants, not as written text.
TEST_P(IcsStore, SeriesWithExceptionsExclusionsAndDaylightSaving) {
  // Daily at 09:00 New York across the change to summer time on 2025-03-09; the 10th is
  // excluded in UTC, the 11th moved, and a cancelled exception stays as a cancelled event.
  auto r = read(
      "BEGIN:VEVENT\r\nUID:s\r\nSUMMARY:Daily\r\n"
      "DTSTART;TZID=America/New_York:20250307T090000\r\n"
      "DTEND;TZID=America/New_York:20250307T091500\r\nRRULE:FREQ=DAILY;COUNT=8\r\n"
      "EXDATE:20250310T130000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:s\r\nSUMMARY:Moved\r\n"
      "RECURRENCE-ID;TZID=America/New_York:20250311T090000\r\n"
      "DTSTART:20250311T200000Z\r\nDTEND:20250311T203000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:s\r\nSUMMARY:Daily\r\nSTATUS:CANCELLED\r\n"
      "RECURRENCE-ID;TZID=America/New_York:20250312T090000\r\n"
      "DTSTART;TZID=America/New_York:20250312T090000\r\n"
      "DTEND;TZID=America/New_York:20250312T091500\r\nEND:VEVENT\r\n",
      "2025-03-08T00:00:00Z", "2025-03-13T00:00:00Z");
  std::vector<std::string> got;
  for (const RawEvent& e : r.events) {
    // Holds for the two exceptions as well, though they carry no RRULE of their own.
    EXPECT_TRUE(e.isRecurring);
    got.push_back(isoString(e.start) + " " + isoString(e.end) + " " + e.title.value_or("") +
                  (e.isCancelled ? " cancelled" : ""));
  }
  // The start moves from 14:00 to 13:00 UTC on the 9th because the series keeps its local hour.
  // The moved occurrence appears at its new time only, not also at 13:00.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "2025-03-08T14:00:00.000Z 2025-03-08T14:15:00.000Z Daily",
                     "2025-03-09T13:00:00.000Z 2025-03-09T13:15:00.000Z Daily",
                     "2025-03-11T20:00:00.000Z 2025-03-11T20:30:00.000Z Moved",
                     "2025-03-12T13:00:00.000Z 2025-03-12T13:15:00.000Z Daily cancelled",
                 }));
}

// The weekly rule gives 3, 10 and 17 March and the EXDATE removes the 10th. It is a plain date, so
// it has to match an all-day start.
TEST_P(IcsStore, AllDaySeriesKeepsItsLengthInDays) {
  auto r = read(
      "BEGIN:VEVENT\r\nUID:w\r\nDTSTART;VALUE=DATE:20250303\r\nDTEND;VALUE=DATE:20250305\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=3\r\nEXDATE;VALUE=DATE:20250310\r\nEND:VEVENT\r\n",
      "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z");
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].start, at("2025-03-03T05:00:00Z"));
  EXPECT_EQ(r.events[0].end, at("2025-03-05T05:00:00Z"));
  // After the change to summer time local midnight is 04:00 UTC.
  EXPECT_EQ(r.events[1].start, at("2025-03-17T04:00:00Z"));
  EXPECT_EQ(r.events[1].end, at("2025-03-19T04:00:00Z"));
}

TEST_P(IcsStore, FolderSearchFollowsLinksOnceAndCountsFolders) {
  namespace fs = std::filesystem;
  // The folders must exist first, since opening an output file does not create its parent.
  fs::create_directories(dir_.file("work/sub"));
  fs::create_directories(dir_.file("home"));
  auto write = [&](const std::string& name, const char* uid) {
    std::ofstream(dir_.file(name))
        << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" << uid
        << "\r\nDTSTART:20250310T100000Z\r\nDTEND:20250310T110000Z\r\n"
           "END:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  // The upper-case extension has to be accepted, while c.txt holds a valid event and must still be
  // ignored.
  write("work/sub/a.ICS", "a");
  write("home/b.ics", "b");
  write("home/c.txt", "c");
  // The link leads back to the top folder. A search that did not remember where it had been would
  // meet both files again below work/loop.
  fs::create_directory_symlink(dir_.path(), dir_.file("work/loop"));
  auto r = store(dir_.path(), {})
               ->read(TimeWindow{at("2025-03-10T00:00:00Z"), at("2025-03-11T00:00:00Z")});
  ASSERT_EQ(r.events.size(), 2u);
  // Both events start at the same instant. By path home/b.ics would come before work/sub/a.ICS, so
  // the expected order follows the UIDs instead.
  EXPECT_EQ(r.events[0].id, "a");
  EXPECT_EQ(r.events[1].id, "b");
  // Counts the folders that hold calendar files, work/sub and home, and not the folders passed on
  // the way.
  EXPECT_EQ(r.calendarCount, 2u);
}

TEST_P(IcsStore, NothingReadableIsNoCalendar) {
  std::ofstream(dir_.file("bad.ics")) << "garbage\n";
  try {
    store(dir_.path(), {})
        ->read(TimeWindow{at("2025-03-01T00:00:00Z"), at("2025-03-02T00:00:00Z")});
    // Reached only if read returns normally.
    FAIL() << "no error";
  } catch (const CalendarStoreError& error) {
    EXPECT_EQ(error.reason, CalendarUnavailableReason::noCalendars);
    // The detail names the folder that was searched, not the file that failed.
    EXPECT_EQ(error.detail, "no readable iCalendar file in " + dir_.path());
  }
}

// A large calendar is parsed in pieces side by side; it must read exactly as when parsed whole
// (as it is inside a folder of several files): the pieces share the calendar's own time zone,
// nested components stay with their event, a series keeps its exceptions.
TEST_P(IcsStore, LargeCalendarReadsTheSameInPiecesAsWhole) {
  namespace fs = std::filesystem;
  // The zone has an invented name and a fixed offset of +03:00, so 09:00 can become 06:00 UTC only
  // by way of this VTIMEZONE.
  std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Test/Plus3\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  for (int i = 0; i < 400; ++i) {
    std::string n = std::to_string(i);
    // Days run from 10 to 18, two digits each, so the date needs no padding.
    std::string day = std::to_string(10 + i % 9);
    text += "BEGIN:VEVENT\r\nUID:e" + n + "\r\nSUMMARY:Meeting " + n +
            "\r\nDTSTART;TZID=Test/Plus3:202503" + day + "T090000\r\nDURATION:PT30M\r\n";
    if (i == 7) text += "RRULE:FREQ=DAILY;COUNT=3\r\n";
    // The alarm has its own BEGIN and END inside the event, so a cut between events must not fall
    // at the first END it meets.
    text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n";
    // Twenty attendees for each event give the file the bulk that the size check below asks for.
    for (int a = 0; a < 20; ++a) {
      text += "ATTENDEE;CN=Person " + std::to_string(a) + ":mailto:p" + std::to_string(a) + "-" +
              n + "@example.com\r\n";
    }
    text += "END:VEVENT\r\n";
    // The exception is written almost two hundred events after its series e7, so that the two can
    // land in different pieces.
    if (i == 200) {
      text +=
          "BEGIN:VEVENT\r\nUID:e7\r\nSUMMARY:Moved\r\nRECURRENCE-ID;TZID=Test/Plus3:"
          "20250318T090000\r\nDTSTART:20250318T150000Z\r\nDTEND:20250318T153000Z\r\n"
          "END:VEVENT\r\n";
    }
  }
  // A calendar property after the last event: the text behind the components belongs to no event
  // and must not disturb the last piece.
  text += "X-WR-CALNAME:Work\r\nEND:VCALENDAR\r\n";
  // Guards the premise of the case: if the events were made smaller, the file might no longer be
  // cut into pieces and the comparison would prove nothing.
  ASSERT_GT(text.size(), 300u * 1024);

  fs::create_directories(dir_.file("one"));
  fs::create_directories(dir_.file("two"));
  std::ofstream(dir_.file("one/big.ics"), std::ios::binary) << text;
  std::ofstream(dir_.file("two/big.ics"), std::ios::binary) << text;
  // The second file adds no event; it makes this folder one of several files, so the same big.ics
  // is read whole.
  std::ofstream(dir_.file("two/empty.ics"), std::ios::binary)
      << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";
  TimeWindow window{at("2025-03-01T00:00:00Z"), at("2025-04-01T00:00:00Z")};
  // Turns each event into one line of text, so comparing two vectors checks order, times, titles,
  // attendee counts and the current user together.
  auto summary = [&](const std::string& folder) {
    std::vector<std::string> out;
    for (const RawEvent& e : store(folder, {"p3-5@example.com"})->read(window).events) {
      std::string line = e.id + " " + isoString(e.start) + " " + isoString(e.end) + " " +
                         e.title.value_or("") + " " + std::to_string(e.attendees.size());
      for (const RawParticipant& p : e.attendees) {
        if (p.isCurrentUser) line += " self:" + p.url.value_or("");
      }
      out.push_back(line);
    }
    return out;
  };
  std::vector<std::string> pieces = summary(dir_.file("one"));
  // 399 single events plus the three occurrences of e7, which run from 17 to 19 March.
  ASSERT_EQ(pieces.size(), 402u);  // three of the series, one of them moved
  EXPECT_EQ(pieces, summary(dir_.file("two")));
  // The zone comes from the calendar's own VTIMEZONE in every piece.
  EXPECT_EQ(pieces.front(), "e0 2025-03-10T06:00:00.000Z 2025-03-10T06:30:00.000Z Meeting 0 20");
  // The address p3-5 belongs to attendee 3 of event 5 alone, which shows that the user list
  // reaches the pieces.
  EXPECT_NE(std::find(pieces.begin(), pieces.end(),
                      "e5 2025-03-15T06:00:00.000Z 2025-03-15T06:30:00.000Z Meeting 5 20 "
                      "self:mailto:p3-5@example.com"),
            pieces.end());
  // The final 0 shows that an exception stands by itself: it lists no attendees and does not take
  // over the twenty of its series.
  EXPECT_NE(std::find(pieces.begin(), pieces.end(),
                      "e7 2025-03-18T15:00:00.000Z 2025-03-18T15:30:00.000Z Moved 0"),
            pieces.end());

  // An unreadable value in any piece drops that value only: the last event keeps its start
  // and, without its end, lasts no time.
  std::string broken = text;
  // The last DURATION belongs to e399, on 13 March since 399 % 9 is 3. The bad DTSTART follows the
  // good one, which must survive.
  broken.insert(broken.rfind("DURATION:PT30M"), "DTSTART:not-a-time\r\n");
  // Searches again because the insertion moved the text. The 14 is the length of DURATION:PT30M,
  // so the event is left with neither a duration nor a readable end.
  broken.replace(broken.rfind("DURATION:PT30M"), 14, "DTEND:not-a-time");
  std::ofstream(dir_.file("one/big.ics"), std::ios::binary | std::ios::trunc) << broken;
  std::vector<std::string> dropped = summary(dir_.file("one"));
  ASSERT_EQ(dropped.size(), 402u);
  EXPECT_NE(std::find(dropped.begin(), dropped.end(),
                      "e399 2025-03-13T06:00:00.000Z 2025-03-13T06:00:00.000Z Meeting 399 20"),
            dropped.end());
}

// Nesting no client writes is cut before parsing, and a file cut short keeps what it holds.
TEST_P(IcsStore, DeepAndUnclosedComponentsKeepTheEvents) {
  const std::string good =
      "BEGIN:VEVENT\r\nUID:good\r\nDTSTART:20250310T100000Z\r\nDURATION:PT1H\r\nEND:VEVENT\r\n";
  std::string deep;
  for (int i = 0; i < 90000; ++i) deep += "BEGIN:X-DEEP\r\n";
  std::string closed = deep;
  // Lower-case end lines must close the upper-case BEGIN lines, as iCalendar names ignore case.
  for (int i = 0; i < 90000; ++i) closed += "end:x-deep\r\n";
  const std::string header = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  // In deep-open the good event comes before a nest that is not closed; in deep-closed it comes
  // after, so skipping has to stop at the matching end. The whole nest counts as one component
  // left out. In cut-short the two open components are the second event and the calendar, and that
  // event has no start to be read by.
  struct Case {
    const char* name;
    std::string text;
    const char* diagnostic;
  } cases[] = {
      {"deep-open.ics", header + good + deep + "END:VCALENDAR\r\n",
       "left out 1 components nested deeper than 8 levels"},
      {"deep-closed.ics", header + closed + good + "END:VCALENDAR\r\n",
       "left out 1 components nested deeper than 8 levels"},
      // Cut in the middle of the second event, without END:VCALENDAR.
      {"cut-short.ics", header + good + "BEGIN:VEVENT\r\nUID:cut\r\nDTST",
       "closed 2 components still open at the end of the file"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir_.file(c.name), std::ios::binary) << c.text;
    // Capture covers just the read, and is ended before the assertions so that an early return
    // cannot leave it running into the next case.
    testing::internal::CaptureStderr();
    auto r = store(dir_.file(c.name), {})
                 ->read(TimeWindow{at("2025-03-10T00:00:00Z"), at("2025-03-11T00:00:00Z")});
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.events.size(), 1u) << c.name;
    EXPECT_EQ(r.events[0].id, "good") << c.name;
    EXPECT_NE(err.find(dir_.file(c.name) + ": " + c.diagnostic), std::string::npos)
        << c.name << "\n"
        << err;
  }
}

// A folder of one file per event, as vdirsyncer keeps it, is parsed on several threads.
TEST_P(IcsStore, FolderOfManyFilesReadsEveryReadableOne) {
  // Starts run from 10:00:00 to 10:00:39, as 100000 + i always has six digits. One second between
  // files fixes the expected order, whichever thread finishes first.
  for (int i = 0; i < 40; ++i) {
    std::ofstream(dir_.file("e" + std::to_string(100 + i) + ".ics"))
        << (i == 13 ? std::string("garbage\r\n")
                    : "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:e" +
                          std::to_string(100 + i) + "\r\nDTSTART:20250310T" +
                          std::to_string(100000 + i) +
                          "Z\r\nDURATION:PT1H\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  }
  auto r = store(dir_.path(), {})
               ->read(TimeWindow{at("2025-03-10T00:00:00Z"), at("2025-03-11T00:00:00Z")});
  // One unreadable file costs only its own event; the read fails with noCalendars only when
  // nothing is readable, as in the case above.
  ASSERT_EQ(r.events.size(), 39u);
  // The files share one folder and so count as one calendar.
  EXPECT_EQ(r.calendarCount, 1u);
  EXPECT_EQ(r.events[12].id, "e112");
  // e113 was the garbage file, so from here on the index is one behind the number in the id.
  EXPECT_EQ(r.events[13].id, "e114");
}

// Runs once and without the fixture, so it saves and restores the variable it changes by itself.
TEST(CalendarPermission, NoSessionBusIsNotDetermined) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The copy is needed because setenv may invalidate saved, which afterwards is only compared with
  // null.
  std::string keep = saved ? saved : "";
  // No socket exists at this path, so connecting fails whether or not the machine has a session
  // bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillon-helper-bus", 1);
  EXPECT_EQ(calendarPermissionState(), "not-determined");
  EXPECT_TRUE(desktopUserAddresses(std::chrono::seconds(5)).empty());
  if (saved) {
    setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

// A content line past the bound (1 MiB) is left out with a line naming it, whatever it is: an
// event's property, a folded one, or no property at all; what is shorter is kept.
TEST_P(IcsStore, LinesPastTheBoundAreLeftOutWithALine) {
  // Each physical line is short, but unfolded they form one property of 12 + 20000 * 76 + 5 =
  // 1520017 bytes, above 1048576. The bound therefore has to apply to the whole content line.
  std::string folded = "DESCRIPTION:";
  for (int i = 0; i < 20000; ++i) folded += std::string(73, 'f') + "\r\n ";
  folded += "end\r\n";
  std::string events =
      "BEGIN:VEVENT\r\nUID:long\r\nDTSTART:20250310T090000Z\r\nDURATION:PT1H\r\nSUMMARY:" +
      std::string(3 << 20, 's') + "\r\nLOCATION:Room 1\r\nEND:VEVENT\r\n" +  // lines 4 to 10
      std::string(2 << 20, 'g') + "\r\n" +                                   // line 11
      "BEGIN:VEVENT\r\nUID:folded\r\nSUMMARY:Folded\r\nDTSTART:20250310T100000Z\r\n" + folded +
      "END:VEVENT\r\n"  // the description from line 16
      "BEGIN:VEVENT\r\nUID:kept\r\nDTSTART:20250310T110000Z\r\nDESCRIPTION:" +
      std::string(900 << 10, 'k') + "\r\nEND:VEVENT\r\n";
  testing::internal::CaptureStderr();
  auto r = read(events, "2025-03-10T00:00:00Z", "2025-03-11T00:00:00Z");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.events.size(), 3u) << err;
  EXPECT_EQ(r.events[0].id, "long");
  // Only the oversized property is lost: the event stays, and so does the LOCATION written after
  // it.
  EXPECT_FALSE(r.events[0].title);
  EXPECT_EQ(r.events[0].location, "Room 1");
  EXPECT_EQ(r.events[1].title, "Folded");
  EXPECT_FALSE(r.events[1].notes);
  EXPECT_EQ(r.events[2].notes, std::string(900 << 10, 'k'));
  // Lengths include the property name and the line end: 8 for SUMMARY: plus 3 MiB plus 2 for CRLF
  // gives 3 MiB + 10. For the folded line the inner breaks count too, and the number is that of
  // its first physical line.
  for (const std::string& line :
       {"left out line 8: it is " + std::to_string((3 << 20) + 10) + " bytes long",
        "left out line 11: it is " + std::to_string((2 << 20) + 2) + " bytes long",
        "left out line 16: it is " + std::to_string(folded.size()) + " bytes long"}) {
    EXPECT_NE(err.find(dir_.file("cal.ics") + ": " + line + ", more than 1 MiB\n"),
              std::string::npos)
        << line << "\n"
        << err;
  }
  // One line for each omission and nothing else, so the 900 KiB description passes silently.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
}

// A series with more occurrences in the window than a read keeps is cut there with one line;
// one with exactly that many is not; a rule no date can meet is named once for its file.
TEST_P(IcsStore, CutSeriesAndRulesThatNeverMatchSaySoOnce) {
  testing::internal::CaptureStderr();
  auto r = read(
      "BEGIN:VEVENT\r\nUID:seconds\r\nDTSTART:20250310T000000Z\r\nRRULE:FREQ=SECONDLY\r\n"
      "END:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:exactly\r\nDTSTART:20250310T000000Z\r\n"
      "RRULE:FREQ=MINUTELY;COUNT=500\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:never-1\r\nDTSTART:19000101T090000Z\r\n"
      "RRULE:FREQ=MONTHLY;BYMONTHDAY=-30;BYMONTH=2\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:never-2\r\nDTSTART:19000101T090000Z\r\n"
      "RRULE:FREQ=YEARLY;BYMONTHDAY=30;BYMONTH=2\r\nEND:VEVENT\r\n",
      "2025-03-10T00:00:00Z", "2025-03-11T00:00:00Z");
  std::string err = testing::internal::GetCapturedStderr();
  // The two series offer 500 occurrences each, yet the read returns 500 in all.
  EXPECT_EQ(r.events.size(), 500u);
  std::string prefix = "[quillon-helper] calendar: " + dir_.file("cal.ics") + ": ";
  // Compares the whole of stderr, so a message about event exactly would fail the case. In
  // February, day -30 falls before the 1st even in a leap year, and day 30 does not exist; never-2
  // is covered by the closing words of the line about never-1.
  EXPECT_EQ(err, prefix +
                     "stopped expanding event seconds: only its first 500 occurrences in the "
                     "window are read\n" +
                     prefix +
                     "ignored RRULE of event never-1: FREQ=MONTHLY;BYMONTHDAY=-30;BYMONTH=2 can "
                     "never match (and every such rule of this file)\n");
}

// A file read as a stream of events reads as it does whole: copies of an event far apart (the
// later one older), an exception before its series and one that the series' EXDATE removes,
// a series replaced by a copy outside the window, and more events in the window than are kept
// parsed, so that some are read again.
TEST_P(IcsStore, StreamedFileReadsAsWhole) {
  // The first copy of replaced has no SEQUENCE, which counts as 0, so the later copy with 1 wins
  // and takes the whole series out of the window. For copies the higher number comes first in the
  // file, so position must not decide.
  std::string events =
      "BEGIN:VEVENT\r\nUID:moved-first\r\nRECURRENCE-ID:20250312T090000Z\r\n"
      "DTSTART:20250312T150000Z\r\nSUMMARY:Moved\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:copies\r\nSEQUENCE:2\r\nDTSTART:20250311T080000Z\r\n"
      "SUMMARY:Newest\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:replaced\r\nDTSTART:20250310T070000Z\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
      "SUMMARY:Gone\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:excluded\r\nRECURRENCE-ID:20250313T100000Z\r\n"
      "DTSTART:20250313T160000Z\r\nSUMMARY:Excluded exception\r\nEND:VEVENT\r\n";
  // The fillers separate the two halves of the pairs. They all start on 14 March, after the
  // occurrences checked by name, so those stay among the first 500 when the read is cut.
  for (int i = 0; i < 1500; ++i) {
    // The longest filler takes 90 characters, well within the buffer; snprintf would silently cut
    // a longer one.
    char line[160];
    std::snprintf(line, sizeof line,
                  "BEGIN:VEVENT\r\nUID:filler-%d\r\nDTSTART:20250314T%02d%02d00Z\r\n"
                  "SUMMARY:Filler %d\r\nEND:VEVENT\r\n",
                  i, i % 24, i % 60, i);
    events += line;
  }
  events +=
      "BEGIN:VEVENT\r\nUID:copies\r\nSEQUENCE:1\r\nDTSTART:20250310T080000Z\r\n"
      "SUMMARY:Older\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:moved-first\r\nDTSTART:20250310T090000Z\r\n"
      "RRULE:FREQ=DAILY;COUNT=4\r\nSUMMARY:Series\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:replaced\r\nSEQUENCE:1\r\nDTSTART:20260310T070000Z\r\n"
      "SUMMARY:Next year\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:excluded\r\nDTSTART:20250310T100000Z\r\n"
      "RRULE:FREQ=DAILY;COUNT=5\r\nEXDATE:20250313T100000Z\r\nSUMMARY:Daily\r\nEND:VEVENT\r\n";
  auto summary = [](const CalendarRead& r) {
    std::vector<std::string> out;
    for (const RawEvent& e : r.events) {
      out.push_back(e.id + " " + isoString(e.start) + " " + e.title.value_or(""));
    }
    return out;
  };
  auto r = read(events, "2025-03-10T00:00:00Z", "2025-03-15T00:00:00Z");
  std::vector<std::string> events500 = summary(r);
  ASSERT_EQ(events500.size(), 500u);
  for (const char* expected :
       {"copies 2025-03-11T08:00:00.000Z Newest", "moved-first 2025-03-12T15:00:00.000Z Moved",
        "moved-first 2025-03-13T09:00:00.000Z Series", "excluded 2025-03-12T10:00:00.000Z Daily"}) {
    EXPECT_NE(std::find(events500.begin(), events500.end(), expected), events500.end()) << expected;
  }
  for (const std::string& e : events500) {
    EXPECT_EQ(e.find("Older"), std::string::npos) << e;
    EXPECT_EQ(e.find("Gone"), std::string::npos) << e;
    // The capital letter matches the title of the exception but not the UID excluded, whose
    // remaining occurrences are expected.
    EXPECT_EQ(e.find("Excluded"), std::string::npos) << e;
    // The exception replaces this occurrence even though it was read long before its series.
    EXPECT_NE(e, "moved-first 2025-03-12T09:00:00.000Z Series");
  }
  // The same as read whole, and again from the same store.
  auto whole = test::icsReadings()[0].store(dir_.file("cal.ics"), {});
  CalendarRead w = whole->read(TimeWindow{at("2025-03-10T00:00:00Z"), at("2025-03-15T00:00:00Z")});
  EXPECT_EQ(events500, summary(w));
  EXPECT_EQ(r.eventCount, w.eventCount);
  auto again = store(dir_.file("cal.ics"), {});
  TimeWindow window{at("2025-03-10T00:00:00Z"), at("2025-03-15T00:00:00Z")};
  // The first result is dropped on purpose: the second read must not be affected by what the store
  // kept from it.
  again->read(window);
  EXPECT_EQ(summary(again->read(window)), events500);
}

// Without this the fixture's cases would not run. The reading's name becomes part of the test
// name, so GoogleTest needs it to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(EveryWay, IcsStore, ::testing::ValuesIn(test::icsReadings()),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qh
