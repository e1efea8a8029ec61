// iCalendar files as the clients people use write them: every file reads, every occurrence
// comes once, and bad values cost only themselves. One fixture per cause.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "calendar_core/time_window.h"
#include "platform/calendar_store.h"
#include "tests/platform/ics/ics_readings.h"
#include "tests/support/subprocess.h"

namespace qh {
namespace {

namespace fs = std::filesystem;

Instant at(const char* text) { return parseISODate(text).value(); }

// Three parent steps from tests/platform/ics/ics_clients_test.cc lead to tests, so the result is
// tests/fixtures/calendar-clients. Moving this source file to another depth breaks the path.
std::string clients() {
  return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "fixtures" /
          "calendar-clients")
      .string();
}

// Dates and floating times read in a fixed zone, whatever the machine's.
class IcsClients : public ::testing::TestWithParam<test::IcsReading> {
 public:
  // Public and static because occurrences(), outside the fixture, calls it too. GetParam() has a
  // value only while a TEST_P body or its fixture runs, so neither function works from a plain
  // TEST.
  static std::unique_ptr<CalendarStore> store(std::string path, std::vector<std::string> user) {
    return GetParam().store(std::move(path), std::move(user));
  }

 protected:
  void SetUp() override {
    // The value is copied before setenv below, which may invalidate the pointer that getenv
    // returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // The expected instants rest on this zone: New York is four hours behind UTC in April 2020, so
    // the all-day 2020-04-09 runs from 04:00Z that day to 04:00Z the next.
    setenv("TZ", "America/New_York", 1);
    // The C library keeps the zone it last worked out; tzset makes it read TZ again.
    tzset();
  }
  void TearDown() override {
    // A TZ that was set but empty comes back as empty, and one that was not set is removed again,
    // since the two can mean different zones.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Empty when TZ was not set. Each test gets a new fixture, so no value is carried over from an
  // earlier test.
  std::optional<std::string> saved_;
};

// Each occurrence as "start end title id", id as the events line writes it.
std::vector<std::string> occurrences(const std::string& path, const char* from, const char* to) {
  std::vector<std::string> out;
  // Nothing is sorted or merged here: the events stay in the order the store gives them, so the
  // comparisons also check order and repeats.
  for (const RawEvent& e : IcsClients::store(path, {})->read(TimeWindow{at(from), at(to)}).events) {
    // A one-off event ends in its bare id, such as "Good good", while one of a series adds its
    // start, as in "bad-exdate@2025-03-10T10:00:00.000Z". That suffix shows whether the store
    // marked the event as recurring. A missing title leaves an empty field between two spaces.
    out.push_back(isoString(e.start) + " " + isoString(e.end) + " " + e.title.value_or("") + " " +
                  e.id + (e.isRecurring ? "@" + isoString(e.start) : ""));
  }
  return out;
}

// Runs once for each way of reading in icsReadings(), against the same lists, so a difference
// between whole and streamed reading fails here.
TEST_P(IcsClients, EachCauseGivesExactlyItsOccurrences) {
  struct Case {
    const char* file;
    const char* from;
    const char* to;
    // In full and in order: a missing, extra or repeated occurrence fails the case. Adjacent
    // literals join, so a string without a comma after it goes on in the next one; only a comma
    // starts the next occurrence.
    std::vector<std::string> expected;
  } cases[] = {
      {"google-empty-values.ics",
       "2025-03-09T00:00:00Z",
       "2025-03-16T00:00:00Z",
       {"2025-03-10T14:00:00.000Z 2025-03-10T14:30:00.000Z Standup 3k9d0aa1b2c3@google.com",
        "2025-03-11T15:00:00.000Z 2025-03-11T16:00:00.000Z Roadmap 7f1e2d3c4b5a@google.com"}},
      {"thunderbird-xlic-error.ics",
       "2025-03-09T00:00:00Z",
       "2025-03-16T00:00:00Z",
       {"2025-03-12T09:00:00.000Z 2025-03-12T10:00:00.000Z Review with Berlin "
        "0b7c6f1e-91a2-4c55-8e0f-5d2e3a4b6c7d"}},
      {"confluence-nonstandard-names.ics",
       "2025-03-09T00:00:00Z",
       "2025-03-18T00:00:00Z",
       {"2025-03-10T16:00:00.000Z 2025-03-10T17:00:00.000Z Sprint review "
        "20250228T120000Z--1234567890@confluence@2025-03-10T16:00:00.000Z",
        "2025-03-17T16:00:00.000Z 2025-03-17T17:00:00.000Z Sprint review "
        "20250228T120000Z--1234567890@confluence@2025-03-17T16:00:00.000Z"}},
      {"evolution-rrule-twice.ics",
       "2025-03-09T00:00:00Z",
       "2025-03-16T00:00:00Z",
       {"2025-03-10T13:00:00.000Z 2025-03-10T13:30:00.000Z Daily sync "
        "20250301T090000Z-4711-1000-1-0@workstation@2025-03-10T13:00:00.000Z",
        "2025-03-11T13:00:00.000Z 2025-03-11T13:30:00.000Z Daily sync "
        "20250301T090000Z-4711-1000-1-0@workstation@2025-03-11T13:00:00.000Z",
        "2025-03-12T13:00:00.000Z 2025-03-12T13:30:00.000Z Daily sync "
        "20250301T090000Z-4711-1000-1-0@workstation@2025-03-12T13:00:00.000Z"}},
      {"davx5-rdate-repeats-dtstart.ics",
       "2025-03-09T00:00:00Z",
       "2025-03-16T00:00:00Z",
       {"2025-03-10T17:00:00.000Z 2025-03-10T18:00:00.000Z Clinic "
        "5c0e7a52-1d8b-4b7e-9d1c-2f6a8e3b4c5d@2025-03-10T17:00:00.000Z",
        "2025-03-12T17:00:00.000Z 2025-03-12T18:00:00.000Z Clinic "
        "5c0e7a52-1d8b-4b7e-9d1c-2f6a8e3b4c5d@2025-03-12T17:00:00.000Z"}},
      // The copy with the higher SEQUENCE wins, for the master and for each override; the
      // override of an excluded date stays excluded; of two copies of one SEQUENCE the later
      // DTSTAMP wins.
      {"sabredav-superseded-copies.ics",
       "2025-03-09T00:00:00Z",
       "2025-03-16T00:00:00Z",
       {"2025-03-10T19:00:00.000Z 2025-03-10T20:00:00.000Z Planning "
        "planning-series@2025-03-10T19:00:00.000Z",
        "2025-03-11T21:00:00.000Z 2025-03-11T22:00:00.000Z Planning (moved) "
        "planning-series@2025-03-11T21:00:00.000Z",
        "2025-03-12T16:30:00.000Z 2025-03-12T17:30:00.000Z Lunch one-off",
        "2025-03-12T19:00:00.000Z 2025-03-12T20:00:00.000Z Planning "
        "planning-series@2025-03-12T19:00:00.000Z"}},
      // An override given as a zoned midnight replaces the all-day occurrence of its date; the
      // UNTIL written as a UTC midnight keeps its last day.
      {"exchange-allday-override.ics",
       "2020-04-01T00:00:00Z",
       "2020-05-01T00:00:00Z",
       {"2020-04-09T04:00:00.000Z 2020-04-10T04:00:00.000Z Office day "
        "040000008200E00074C5B7101A82E00800000000D0A1B2C3D4E5D601000000000000000010000000@2020-"
        "04-09T04:00:00.000Z",
        "2020-04-16T04:00:00.000Z 2020-04-17T04:00:00.000Z Office day (at home) "
        "040000008200E00074C5B7101A82E00800000000D0A1B2C3D4E5D601000000000000000010000000@2020-"
        "04-16T04:00:00.000Z",
        "2020-04-23T04:00:00.000Z 2020-04-24T04:00:00.000Z Office day "
        "040000008200E00074C5B7101A82E00800000000D0A1B2C3D4E5D601000000000000000010000000@2020-"
        "04-23T04:00:00.000Z",
        "2020-04-30T04:00:00.000Z 2020-05-01T04:00:00.000Z Office day "
        "040000008200E00074C5B7101A82E00800000000D0A1B2C3D4E5D601000000000000000010000000@2020-"
        "04-30T04:00:00.000Z"}},
      // A Windows zone name without a VTIMEZONE, and one that differs from its VTIMEZONE's
      // name only by a full stop.
      {"outlook-windows-zones.ics",
       "2025-03-09T00:00:00Z",
       "2025-03-16T00:00:00Z",
       {"2025-03-10T16:00:00.000Z 2025-03-10T16:30:00.000Z Vendor call "
        "040000008200E00074C5B7101A82E0080000000010C0F9E1A2B3D601000000000000000010000000",
        "2025-03-11T08:00:00.000Z 2025-03-11T09:00:00.000Z Amsterdam sync "
        "040000008200E00074C5B7101A82E0080000000020C0F9E1A2B3D601000000000000000010000000"}},
      // Only the event without a start goes; a bad rule leaves its first occurrence, a bad
      // EXDATE its series, a negative duration no length.
      {"cyrus-bad-values.ics",
       "2025-03-09T00:00:00Z",
       "2025-03-16T00:00:00Z",
       {"2025-03-10T08:00:00.000Z 2025-03-10T09:00:00.000Z Good good",
        "2025-03-10T09:00:00.000Z 2025-03-10T09:00:00.000Z Negative duration negative",
        "2025-03-10T10:00:00.000Z 2025-03-10T10:30:00.000Z Bad exdate "
        "bad-exdate@2025-03-10T10:00:00.000Z",
        "2025-03-10T11:00:00.000Z 2025-03-10T11:30:00.000Z Fortnightly fortnightly",
        "2025-03-10T12:00:00.000Z 2025-03-10T12:30:00.000Z Negative count count",
        "2025-03-10T12:30:00.000Z 2025-03-10T13:00:00.000Z Set position setpos",
        "2025-03-10T13:00:00.000Z 2025-03-10T13:30:00.000Z Huge interval interval",
        "2025-03-10T13:30:00.000Z 2025-03-10T14:00:00.000Z Bad until until",
        "2025-03-11T10:00:00.000Z 2025-03-11T10:30:00.000Z Bad exdate "
        "bad-exdate@2025-03-11T10:00:00.000Z"}},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so that one failing file does not hide the results of those after
    // it; the file name tells the cases apart.
    EXPECT_EQ(occurrences(clients() + "/" + c.file, c.from, c.to), c.expected) << c.file;
  }
}

TEST_P(IcsClients, BadValuesAreNamedOneLineEach) {
  testing::internal::CaptureStderr();
  // Only the messages matter here, so the occurrences are dropped. The read must lie between the
  // two capture calls for its lines to be caught.
  occurrences(clients() + "/cyrus-bad-values.ics", "2025-03-09T00:00:00Z", "2025-03-16T00:00:00Z");
  std::string err = testing::internal::GetCapturedStderr();
  // Each message has to carry the full path of its file, which is how a bad value is traced when
  // many files are read.
  std::string prefix = "[quillon-helper] calendar: " + clients() + "/cyrus-bad-values.ics: ";
  // Most entries stop at the colon before the reason, so its wording is left open; only the event
  // without a start has its reason checked as well.
  for (const char* line : {
           "skipped event no-start: No value for DTSTART property",
           "ignored DURATION of event negative: ",
           "ignored EXDATE of event bad-exdate: ",
           "ignored RRULE of event fortnightly: ",
           "ignored RRULE of event count: ",
           "ignored RRULE of event setpos: ",
           "ignored RRULE of event interval: ",
           "ignored RRULE of event until: ",
       }) {
    // The text is searched for anywhere in the output, so the order of the messages is free.
    EXPECT_NE(err.find(prefix + line), std::string::npos) << line << "\n" << err;
  }
  // Eight different messages were looked for above, so eight line ends mean one line for each and
  // no others. This also holds the streamed ways to a single report when they read an event from
  // the file again.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 8) << err;
}

// Fifty files from different clients, three of them truly broken: the good ones' meetings,
// and one line for each broken file.
TEST_P(IcsClients, FolderOfFiftyFilesKeepsTheGoodOnes) {
  test::TempDir dir;
  std::vector<std::string> sources;
  for (const auto& entry : fs::directory_iterator(clients())) sources.push_back(entry.path());
  std::sort(sources.begin(), sources.end());
  const char* products[] = {"-//Google Inc//Google Calendar 70.9054//EN",
                            "Microsoft Exchange Server 2010",
                            "-//Mozilla.org/NONSGML Mozilla Calendar V1.1//EN",
                            "-//Apple Inc.//macOS 14.4//EN", "-//Sabre//Sabre VObject 4.5.3//EN"};
  // 47 good files and the three written below make the fifty.
  for (int i = 0; i < 47; ++i) {
    char name[32], start[32];
    std::snprintf(name, sizeof name, "m%02d.ics", i);
    // The day is 10 + i % 5 and the hour 8 + i / 5, so no two meetings share a start and all lie
    // inside the window. For i = 46 that is day 11 at 17:00, "20250311T170000Z", which is also the
    // start of the event in empty-rule.ics: equal times under different UIDs must not be taken for
    // one event.
    std::snprintf(start, sizeof start, "202503%02dT%02d0000Z", 10 + i % 5, 8 + i / 5);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // folder is read. Its LOCATION is empty on purpose: an empty value must not cost the meeting.
    std::ofstream(dir.file(name), std::ios::binary)
        << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:" << products[i % 5]
        << "\r\nBEGIN:VEVENT\r\nUID:meeting-" << i << "\r\nDTSTAMP:20250301T000000Z\r\n"
        << "SUMMARY:Meeting " << i << "\r\nLOCATION:\r\nDTSTART:" << start
        << "\r\nDURATION:PT45M\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  }
  // A sound event with no VCALENDAR around it. It falls inside the window, so it would raise the
  // count of 48 if it were taken.
  std::ofstream(dir.file("no-calendar.ics"), std::ios::binary)
      << "BEGIN:VEVENT\r\nUID:x\r\nDTSTART:20250310T100000Z\r\nEND:VEVENT\r\n";
  std::string garbage(4096, '\0');
  // A fixed formula gives the same bytes on every run: 7, 138, 18 and so on. As 251 is prime, each
  // run of 251 bytes holds every value from 0 to 250 once, zero bytes and line ends among them.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131 + 7) % 251);
  std::ofstream(dir.file("garbage.ics"), std::ios::binary) << garbage;
  // Only the rule is bad here. The event keeps its start, so it still counts as one occurrence,
  // while its file gets a line in the log.
  std::ofstream(dir.file("empty-rule.ics"), std::ios::binary)
      << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:empty-rule\r\n"
         "SUMMARY:Empty rule\r\nDTSTART:20250311T170000Z\r\nDURATION:PT1H\r\nRRULE:\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n";

  testing::internal::CaptureStderr();
  // The path is now a folder, where the other tests pass a single file; one call reads all fifty.
  CalendarRead read =
      store(dir.path(), {})
          ->read(TimeWindow{at("2025-03-09T00:00:00Z"), at("2025-03-16T00:00:00Z")});
  std::string err = testing::internal::GetCapturedStderr();
  // 47 meetings and the event with the empty rule. The check is an ASSERT because the counts below
  // say little once the total is wrong.
  ASSERT_EQ(read.events.size(), 48u);
  for (int i = 0; i < 47; ++i) {
    std::string id = "meeting-" + std::to_string(i);
    // The total alone would pass if one meeting were lost and another came twice, so each id is
    // counted by itself.
    EXPECT_EQ(std::count_if(read.events.begin(), read.events.end(),
                            [&](const RawEvent& e) { return e.id == id; }),
              1)
        << id;
  }
  // Three line ends, together with the three paths looked for below, mean one line for each broken
  // file and none for a good one.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
  for (const char* file : {"no-calendar.ics", "garbage.ics", "empty-rule.ics"}) {
    EXPECT_NE(err.find(dir.file(file) + ": "), std::string::npos) << file << "\n" << err;
  }
}

// The names become the last part of each test's name, as in
// EveryWay/IcsClients.FolderOfFiftyFilesKeepsTheGoodOnes/Streamed. GoogleTest wants them unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryWay, IcsClients, ::testing::ValuesIn(test::icsReadings()),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qh
