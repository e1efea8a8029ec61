// The calendar subcommand against a private Evolution Data Server and against iCalendar files
// holding the same events: the lines must be exact and the same from both stores.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/calendar_store.h"
#include "tests/support/eds_server.h"
#include "tests/support/subprocess.h"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// New York is on summer time, UTC-4, from 9 March 2025. The all-day event of 11 March therefore
// begins at 04:00Z in the expected line, so changing this zone changes the expected text too.
const char* kZone = "America/New_York";

// From this file's own place: the tests must not depend on the folder they run in.
std::string fixtures() {
  return (fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "calendar").string();
}

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().string());
  // The directory iterator gives no fixed order, so sorting makes the list the same on each
  // machine. Subfolders are listed but not entered.
  std::sort(files.begin(), files.end());
  return files;
}

// Runs the helper as a child process for one time window and returns its exit code, stdout and
// stderr. The map is taken by value, so adding TZ here leaves the caller's copy alone. Arguments
// in extra go last, which is how a test switches from the calendar service to files with --ics.
RunResult calendar(const std::string& from, const std::string& to,
                   std::map<std::string, std::string> env, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {helperBinary(), "calendar", "--from", from, "--to", to};
  argv.insert(argv.end(), extra.begin(), extra.end());
  RunOptions options;
  // Set after the caller's entries, so a TZ passed in is overwritten and local midnight is the
  // same on each machine.
  env["TZ"] = kZone;
  options.env = std::move(env);
  // Dropping both variables makes a run started from a desktop session see no display, just as on
  // a headless build machine.
  options.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
  options.timeout = 60s;
  return run(argv, options);
}

// GLib keeps the first session bus of a process, so in-process checks may use only one bus
// (CTest runs each test in its own process). True when `address` is, or now becomes, that bus.
bool useSessionBus(const std::string& address) {
  static std::string chosen;
  if (chosen.empty()) {
    chosen = address;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  return chosen == address;
}

// The address is set to a path that does not exist rather than left unset. Without the variable
// GLib looks for a bus in other places, such as the user's runtime folder, and could reach the
// real desktop of whoever runs the tests.
std::map<std::string, std::string> noBus() {
  return {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillon-helper-bus"}};
}

// The meetings of 2025-03-10 to 2025-03-13 as the matching orders them.
std::string meetingsLine(const std::string& source, bool selfKnown) {
  // Adds the source but leaves the JSON object open. The literal after each call supplies
  // platformGuess and overlapRatio and then the closing brace, which keeps the keys in the exact
  // order that the comparison needs.
  auto event = [&](const std::string& body) { return body + R"(,"source":")" + source + R"(")"; };
  std::string self = selfKnown ? "true" : "false";
  // The moved sync uses the raw string delimiter js because its title ends in a parenthesis
  // followed by a quote, which would close a plain raw string early. An occurrence of the weekly
  // series has an eventId made of the UID, an at sign and its start in UTC.
  std::vector<std::string> events = {
      event(
          R"({"eventId":"timed-1","title":"Design review","start":"2025-03-10T14:00:00.000Z","end":"2025-03-10T15:00:00.000Z","allDay":false,"attendees":[],"location":"Room 4")") +
          R"(,"platformGuess":"unknown","overlapRatio":0.014})",
      event(
          R"({"eventId":"zoom-1","title":"Customer call","start":"2025-03-10T16:00:00.000Z","end":"2025-03-10T17:00:00.000Z","allDay":false,"attendees":[],"meetingLink":"https://acme.zoom.us/j/98765432100?pwd=abc")") +
          R"(,"platformGuess":"zoom","overlapRatio":0.014})",
      event(
          R"({"eventId":"teams-1","title":"Quarterly review","start":"2025-03-11T15:00:00.000Z","end":"2025-03-11T16:00:00.000Z","allDay":false,"attendees":[],"location":"Microsoft Teams Meeting <https://eur01.safelinks.protection.outlook.com/?url=https%3A%2F%2Fteams.microsoft.com%2Fl%2Fmeetup-join%2F19%253ameeting_abc%2540thread.v2%2F0&data=05;x&reserved=0>","meetingLink":"https://teams.microsoft.com/l/meetup-join/19%3ameeting_abc%40thread.v2/0")") +
          R"(,"platformGuess":"teams","overlapRatio":0.014})",
      event(
          R"({"eventId":"planning-1","title":"Planning","start":"2025-03-12T13:00:00.000Z","end":"2025-03-12T14:00:00.000Z","allDay":false,"attendees":[{"email":"olga@example.com","name":"Olga Organizer","isOrganizer":true,"isSelf":false},{"email":"ann@example.com","name":"Ann Lee","isOrganizer":false,"isSelf":false,"responseStatus":"accepted"},{"email":"me@example.com","name":"Me Myself","isOrganizer":false,"isSelf":)" +
          self + R"(,"responseStatus":"needs-action"}])") +
          R"(,"platformGuess":"unknown","overlapRatio":0.014})",
      event(
          R"js({"eventId":"weekly-1@2025-03-12T15:00:00.000Z","title":"Team sync (moved)","start":"2025-03-12T15:00:00.000Z","end":"2025-03-12T16:00:00.000Z","allDay":false,"attendees":[])js") +
          R"(,"platformGuess":"unknown","overlapRatio":0.014})",
      event(
          R"({"eventId":"weekly-1@2025-03-10T09:00:00.000Z","title":"Team sync","start":"2025-03-10T09:00:00.000Z","end":"2025-03-10T09:30:00.000Z","allDay":false,"attendees":[])") +
          R"(,"platformGuess":"unknown","overlapRatio":0.007})",
      event(
          R"({"eventId":"berlin-1","title":"Berlin standup","start":"2025-03-11T08:00:00.000Z","end":"2025-03-11T08:30:00.000Z","allDay":false,"attendees":[])") +
          R"(,"platformGuess":"unknown","overlapRatio":0.007})",
      // All-day: from local midnight (New York, already on summer time) to DTEND.
      event(
          R"({"eventId":"allday-1","title":"Offsite","start":"2025-03-11T04:00:00.000Z","end":"2025-03-12T04:00:00.000Z","allDay":true,"attendees":[])") +
          R"(,"platformGuess":"unknown","overlapRatio":0.333})",
  };
  std::string line =
      R"({"type":"calendar-events","source":")" + source +
      R"(","from":"2025-03-10T00:00:00.000Z","to":"2025-03-13T00:00:00.000Z","events":[)";
  for (size_t i = 0; i < events.size(); ++i) line += (i ? "," : "") + events[i];
  return line + "]}\n";
}

// 700 half-hour events ten minutes apart from 2025-04-01T00:05Z: the earliest 500 are matched.
std::string bulkLine(const std::string& source) {
  std::string line =
      R"({"type":"calendar-events","source":")" + source +
      R"(","from":"2025-04-01T00:00:00.000Z","to":"2025-04-08T00:00:00.000Z","events":[)";
  // Turns minutes since 1 April 00:00Z into a timestamp. For the last event, i = 499, the start is
  // minute 4995: 4995 / 1440 = 3 gives day 4, and the remaining 675 minutes give 11:15. It holds
  // only for minutes that stay within April.
  auto stamp = [](int minutes) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2025-04-%02dT%02d:%02d:00.000Z", 1 + minutes / 1440,
                  minutes % 1440 / 60, minutes % 60);
    return std::string(buf);
  };
  for (int i = 0; i < 500; ++i) {
    char id[16];
    // Three digits with leading zeros, so the ids run from bulk-000 to bulk-499 and have to match
    // the fixture's text exactly.
    std::snprintf(id, sizeof id, "%03d", i);
    line += std::string(i ? "," : "") + R"({"eventId":"bulk-)" + id + R"(","title":"Bulk )" + id +
            R"(","start":")" + stamp(5 + 10 * i) + R"(","end":")" + stamp(35 + 10 * i) +
            R"(","allDay":false,"attendees":[],"source":")" + source +
            R"(","platformGuess":"unknown","overlapRatio":0.003})";
  }
  return line + "]}\n";
}

// Where two long lines first differ, for a readable failure.
std::string firstDifference(const std::string& a, const std::string& b) {
  // If one string is a prefix of the other, i stops at the shorter length. The start of the
  // excerpt is never beyond i, so substr cannot throw for either string, even an empty one.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  // Keeps up to 80 characters before the difference as context: a difference at 100 shows the text
  // from 20, and one at 50 shows it from the beginning.
  size_t from = i < 80 ? 0 : i - 80;
  return "first difference at " + std::to_string(i) + ":\n  got      ..." + a.substr(from, 200) +
         "\n  expected ..." + b.substr(from, 200);
}

// Compares as a plain condition so that a failure prints the short excerpt and not two complete
// lines, which for the bulk calendar hold 500 events each. The arguments are evaluated again when
// the check fails, so pass only expressions without side effects.
#define EXPECT_LINE(actual, expected) \
  EXPECT_TRUE((actual) == (expected)) << firstDifference((actual), (expected))

// The newline is a separate ordinary literal because a raw string would keep the backslash and the
// n as two characters. Tests compare the whole of stdout with this, so any further output fails
// them.
const char* kUnavailable =
    R"({"type":"error","code":"calendar-unavailable","reason":"no-calendars","message":"no calendars are set up in the desktop calendar","fatal":true})"
    "\n";

// Shares one server among the tests of the suite, since they only read from it. A test that
// changes calendars or addresses needs a server of its own, as the CalendarService tests have.
class CalendarEds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves server_ null when a program is missing. SetUp makes the same check and skips before
    // it uses the pointer, so the two checks must stay together.
    if (EdsServer::missingProgram()) return;
    EdsServer::Options options;
    options.timeZone = kZone;
    // The address is in upper case for the first calendar and in lower case for the second and for
    // the identity, while the expected lines and addresses use lower case only.
    options.calendars = {
        {"meetings", "Meetings", "ME@example.com", filesIn(fixtures() + "/meetings")},
        {"bulk", "Bulk", "me@example.com", {fixtures() + "/bulk/bulk.ics"}},
    };
    options.identityAddresses = {"me@example.com"};
    server_ = new EdsServer(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A skip or a failed assertion here keeps the test body from running, so the bodies may use
  // server_ without checking it.
  void SetUp() override {
    if (auto missing = EdsServer::missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    // The programs are there: a service that does not come up is a failure, not a skip.
    ASSERT_EQ(server_->failure(), "") << server_->log();
  }
  static EdsServer* server_;
};
EdsServer* CalendarEds::server_ = nullptr;

TEST_F(CalendarEds, MeetingsAreExactAndTheSameFromBothStores) {
  RunResult eds = calendar("2025-03-10T00:00:00Z", "2025-03-13T00:00:00Z", server_->env());
  EXPECT_EQ(eds.exitCode, 0) << eds.err << server_->log();
  EXPECT_LINE(eds.out, meetingsLine("eds", true));
  // The registry's own Personal calendar is the third; the cancelled event is read, not matched.
  EXPECT_NE(eds.err.find("calendar: 3 calendars, 9 events read, 8 overlapping"), std::string::npos)
      << eds.err;

  // The session bus stays reachable in this run, so the helper can still learn who the user is and
  // isSelf is true for files as well. The two calendars are counted by folder, meetings and bulk,
  // and not by file: the meetings folder alone counts as one.
  RunResult ics = calendar("2025-03-10T00:00:00Z", "2025-03-13T00:00:00Z", server_->env(),
                           {"--ics", fixtures()});
  EXPECT_EQ(ics.exitCode, 0) << ics.err;
  EXPECT_LINE(ics.out, meetingsLine("ics", true));
  EXPECT_NE(ics.err.find("calendar: 2 calendars, 9 events read, 8 overlapping"), std::string::npos)
      << ics.err;
}

TEST_F(CalendarEds, SevenHundredEventsReadFiveHundredEarliestMatched) {
  // The same window and the same checks serve both stores, and only the source name in the
  // expected line differs.
  for (bool files : {false, true}) {
    std::vector<std::string> extra;
    if (files) extra = {"--ics", fixtures()};
    RunResult r = calendar("2025-04-01T00:00:00Z", "2025-04-08T00:00:00Z", server_->env(), extra);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_LINE(r.out, bulkLine(files ? "ics" : "eds"));
    EXPECT_NE(r.err.find("700 events read, 500 overlapping"), std::string::npos) << r.err;
  }
}

TEST_F(CalendarEds, PermissionIsGrantedWhenTheServiceAnswers) {
  if (!useSessionBus(server_->env()["DBUS_SESSION_BUS_ADDRESS"])) {
    GTEST_SKIP() << "this process already uses another session bus; run this test alone";
  }
  EXPECT_EQ(calendarPermissionState(), "granted");
  // The address is expected once and in lower case, although the fixture's options name it three
  // times and once in upper case.
  EXPECT_EQ(desktopUserAddresses(std::chrono::seconds(10)),
            std::vector<std::string>{"me@example.com"});
}

// With no bus there is nobody to ask for the user's addresses. The events must still be listed
// with exit code 0, and the only change is that isSelf is false for every attendee.
TEST(CalendarFiles, WithoutTheDesktopNobodyIsTheUser) {
  RunResult r = calendar("2025-03-10T00:00:00Z", "2025-03-13T00:00:00Z", noBus(),
                         {"--ics", fixtures() + "/meetings"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_LINE(r.out, meetingsLine("ics", false));
  EXPECT_NE(r.err.find("calendar: 1 calendars, 9 events read, 8 overlapping"), std::string::npos)
      << r.err;
}

// Reading files asks the session bus for the user's addresses only when an event names people
// and the calendar service is set up. The bus here is a socket that is listened on and never
// answered: a connection waiting on it shows that the helper asked.
TEST(CalendarFiles, TheSessionBusIsAskedOnlyWhenAnEventNamesPeopleAndTheServiceIsSetUp) {
  TempDir dir;
  fs::create_directories(dir.file("set-up/evolution/sources"));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the helper starts.
  std::ofstream(dir.file("set-up/evolution/sources/identity.source")) << "[Data Source]\n";
  fs::create_directories(dir.file("none"));
  const std::string people = fixtures() + "/meetings/attendees.ics";
  const std::string nobody = fixtures() + "/meetings/timed.ics";
  struct Case {
    const char* config;
    std::string ics;
    bool asks;
  } cases[] = {{"none", people, false}, {"set-up", nobody, false}, {"set-up", people, true}};
  for (const Case& c : cases) {
    const std::string bus = dir.file("bus");
    // Closing a Unix socket leaves its path on disk, and binding to an existing path fails, so the
    // path left by the previous case has to go first.
    fs::remove(bus);
    // Non-blocking, so that accept below returns -1 at once when nobody has connected instead of
    // hanging the test.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly smaller, because the path is copied without its terminator and the zeroed structure
    // has to supply the final null byte.
    ASSERT_LT(bus.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, bus.c_str(), bus.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    RunResult r = calendar(
        "2025-03-10T00:00:00Z", "2025-03-13T00:00:00Z",
        {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus}, {"XDG_CONFIG_HOME", dir.file(c.config)}},
        {"--ics", c.ics});
    // Exit code 0 is required in the third case too: a bus that accepts the connection but never
    // answers may delay the reading of files but must not make it fail.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The kernel completes a connection into the listen queue without any accept, so one made
    // during the run is still waiting here after the helper has exited.
    const int asked = ::accept(listener, nullptr, nullptr);
    EXPECT_EQ(asked >= 0, c.asks) << c.config << " " << c.ics;
    if (asked >= 0) ::close(asked);
    ::close(listener);
  }
}

TEST(CalendarFiles, MalformedFileIsSkippedAndNamed) {
  TempDir dir;
  // Copies the good files so that the bad ones can be put beside them without touching the
  // fixtures. The expected line is the same as for the clean folder, which shows that a bad file
  // costs no good event.
  for (const std::string& file : filesIn(fixtures() + "/meetings")) {
    fs::copy_file(file, dir.file(fs::path(file).filename().string()));
  }
  // A subfolder, so that the message about broken.ics also proves that the search goes below the
  // folder named on the command line.
  fs::create_directories(dir.file("more"));
  std::ofstream(dir.file("more/broken.ics"))
      << "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\n"
         "DTSTART:not-a-date\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  std::ofstream(dir.file("garbage.ics")) << "this is no calendar\n";
  std::ofstream(dir.file("notes.txt")) << "BEGIN:VCALENDAR\r\n";  // not an .ics file: not read
  RunResult r =
      calendar("2025-03-10T00:00:00Z", "2025-03-13T00:00:00Z", noBus(), {"--ics", dir.path()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_LINE(r.out, meetingsLine("ics", false));
  // A file whose one event has no usable start is read; the event is skipped and named.
  EXPECT_NE(r.err.find("calendar: " + dir.file("more/broken.ics") + ": skipped event x: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("calendar: skipped " + dir.file("garbage.ics") + ": "), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("notes.txt"), std::string::npos) << r.err;

  // A folder with nothing readable has no calendar.
  TempDir empty;
  std::ofstream(empty.file("garbage.ics")) << "no\n";
  r = calendar("2025-03-10T00:00:00Z", "2025-03-13T00:00:00Z", noBus(), {"--ics", empty.path()});
  // One unreadable file among good ones still gives exit code 0, but when nothing at all can be
  // read the result is the same error line and exit code 1 as for a missing calendar service.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, kUnavailable);
}

// Every client's file reads with exit 0 and lists each occurrence once (the occurrences
// themselves are checked one by one in the store's own tests).
TEST(CalendarFiles, EveryClientFileReadsEachOccurrenceOnce) {
  const std::string clients =
      (fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "calendar-clients").string();
  struct Case {
    const char* file;
    const char* from;
    const char* to;
    size_t events;  // matched: cancelled and zero-length events are read, not matched
  } cases[] = {
      {"google-empty-values.ics", "2025-03-09T00:00:00Z", "2025-03-16T00:00:00Z", 2},
      {"thunderbird-xlic-error.ics", "2025-03-09T00:00:00Z", "2025-03-16T00:00:00Z", 1},
      {"confluence-nonstandard-names.ics", "2025-03-09T00:00:00Z", "2025-03-18T00:00:00Z", 2},
      {"evolution-rrule-twice.ics", "2025-03-09T00:00:00Z", "2025-03-16T00:00:00Z", 3},
      {"davx5-rdate-repeats-dtstart.ics", "2025-03-09T00:00:00Z", "2025-03-16T00:00:00Z", 2},
      {"sabredav-superseded-copies.ics", "2025-03-09T00:00:00Z", "2025-03-16T00:00:00Z", 4},
      {"exchange-allday-override.ics", "2020-04-01T00:00:00Z", "2020-05-01T00:00:00Z", 4},
      {"outlook-windows-zones.ics", "2025-03-09T00:00:00Z", "2025-03-16T00:00:00Z", 2},
      {"cyrus-bad-values.ics", "2025-03-09T00:00:00Z", "2025-03-16T00:00:00Z", 8},
  };
  for (const Case& c : cases) {
    RunResult r = calendar(c.from, c.to, noBus(), {"--ics", clients + "/" + c.file});
    EXPECT_EQ(r.exitCode, 0) << c.file << "\n" << r.err;
    std::vector<std::string> ids;
    // Takes the ids straight from the output text. The searched text is 11 characters long, so at
    // + 11 is the first character of the id, and the next quote ends it. This relies on ids that
    // contain no escaped quote.
    for (size_t at = r.out.find("\"eventId\":\""); at != std::string::npos;
         at = r.out.find("\"eventId\":\"", at + 1)) {
      size_t begin = at + 11;
      ids.push_back(r.out.substr(begin, r.out.find('"', begin) - begin));
    }
    EXPECT_EQ(ids.size(), c.events) << c.file << "\n" << r.out;
    // Sorting puts equal ids side by side, which is what adjacent_find needs to detect a repeat.
    // The count alone could miss one repeated occurrence that makes up for a lost one.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << c.file << "\n" << r.out;
  }
}

// A rule written twice and an RDATE repeating DTSTART give each occurrence once, from the
// calendar service as from the files.
TEST(CalendarService, RepeatedInstancesCountOnceFromBothStores) {
  if (auto missing = EdsServer::missingProgram()) GTEST_SKIP() << *missing << " is not installed";
  const std::string clients =
      (fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "calendar-clients").string();
  const std::vector<std::string> files = {clients + "/evolution-rrule-twice.ics",
                                          clients + "/davx5-rdate-repeats-dtstart.ics"};
  EdsServer::Options options;
  options.timeZone = kZone;
  // Leaves the calendar made from the two files as the only one, so that both runs read the same
  // events.
  options.disablePersonalCalendar = true;
  options.calendars = {{"clients", "Clients", "me@example.com", files}};
  EdsServer server(options);
  ASSERT_EQ(server.failure(), "") << server.log();
  TempDir folder;
  for (const std::string& file : files) {
    fs::copy_file(file, folder.file(fs::path(file).filename().string()));
  }
  for (bool fromFiles : {false, true}) {
    std::vector<std::string> extra;
    if (fromFiles) extra = {"--ics", folder.path()};
    RunResult r = calendar("2025-03-09T00:00:00Z", "2025-03-16T00:00:00Z", server.env(), extra);
    EXPECT_EQ(r.exitCode, 0) << r.err << server.log();
    std::vector<std::string> ids;
    for (size_t at = r.out.find("\"eventId\":\""); at != std::string::npos;
         at = r.out.find("\"eventId\":\"", at + 1)) {
      size_t begin = at + 11;
      ids.push_back(r.out.substr(begin, r.out.find('"', begin) - begin));
    }
    std::sort(ids.begin(), ids.end());
    // Three occurrences of the daily rule and two of the RDATE event, the same counts as in the
    // table of client files. An instance counted twice would add a sixth id. The first UID itself
    // contains an at sign, so the start follows the last one in an eventId. The list is in sorted
    // order, as ids is.
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "20250301T090000Z-4711-1000-1-0@workstation@2025-03-10T13:00:00.000Z",
                       "20250301T090000Z-4711-1000-1-0@workstation@2025-03-11T13:00:00.000Z",
                       "20250301T090000Z-4711-1000-1-0@workstation@2025-03-12T13:00:00.000Z",
                       "5c0e7a52-1d8b-4b7e-9d1c-2f6a8e3b4c5d@2025-03-10T17:00:00.000Z",
                       "5c0e7a52-1d8b-4b7e-9d1c-2f6a8e3b4c5d@2025-03-12T17:00:00.000Z",
                   }))
        << (fromFiles ? "files" : "service") << "\n"
        << r.out;
  }
}

TEST(CalendarService, MissingServiceGivesUnavailableAtOnce) {
  RunResult r = calendar("2025-03-10T00:00:00Z", "2025-03-13T00:00:00Z", noBus());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, kUnavailable);
  // The reason as the host's logs know it, then which case it was on a line of its own.
  EXPECT_NE(r.err.find("[quillon-helper] calendar unavailable: no-calendars\n"
                       "[quillon-helper] no session bus"),
            std::string::npos)
      << r.err;

  // The part above needs no installed programs, so it has already run when this skips. The part
  // below tells apart a bus that exists but has no registry: stdout is the same, and only the line
  // on stderr differs.
  if (auto missing = EdsServer::missingProgram()) GTEST_SKIP() << *missing << " is not installed";
  EdsServer::Options busOnly;
  busOnly.startRegistry = false;
  busOnly.startFactory = false;
  EdsServer bus(busOnly);
  ASSERT_EQ(bus.failure(), "");
  r = calendar("2025-03-10T00:00:00Z", "2025-03-13T00:00:00Z", bus.env());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, kUnavailable);
  EXPECT_NE(r.err.find("no calendar registry on the session bus"), std::string::npos) << r.err;
}

TEST(CalendarService, RegistryWithoutEventCalendarsGivesNoCalendars) {
  if (auto missing = EdsServer::missingProgram()) GTEST_SKIP() << *missing << " is not installed";
  EdsServer::Options options;
  options.disablePersonalCalendar = true;
  // The registry alone is enough here: with no calendar listed, there is nothing for a factory to
  // open.
  options.startFactory = false;
  EdsServer server(options);
  ASSERT_EQ(server.failure(), "") << server.log();
  RunResult r = calendar("2025-03-10T00:00:00Z", "2025-03-13T00:00:00Z", server.env());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, kUnavailable);
  EXPECT_NE(r.err.find("no enabled event calendar"), std::string::npos) << r.err;
}

// An empty event list with exit code 0 would read as a day without meetings. When every calendar
// fails to open, the helper must report an error instead.
TEST(CalendarService, CalendarsThatAllFailToOpenAreNoCalendarsNotAnEmptyDay) {
  if (auto missing = EdsServer::missingProgram()) GTEST_SKIP() << *missing << " is not installed";
  // The registry lists the calendars, but no calendar factory is there to open any of them.
  EdsServer::Options options;
  options.calendars = {
      {"meetings", "Meetings", "me@example.com", filesIn(fixtures() + "/meetings")}};
  options.startFactory = false;
  EdsServer server(options);
  ASSERT_EQ(server.failure(), "") << server.log();
  RunResult r = calendar("2025-03-10T00:00:00Z", "2025-03-13T00:00:00Z", server.env());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, kUnavailable);
  EXPECT_NE(r.err.find("calendar: skipped Meetings: "), std::string::npos) << r.err;
  // Two calendars, although the options name one: the registry's own Personal calendar is not
  // disabled in this test.
  EXPECT_NE(r.err.find("[quillon-helper] calendar unavailable: no-calendars\n[quillon-helper] "
                       "none of the 2 enabled event calendars could be opened\n"),
            std::string::npos)
      << r.err;
}

TEST(CalendarService, RefusedAccessGivesAccessDenied) {
  if (auto missing = EdsServer::missingProgram()) GTEST_SKIP() << *missing << " is not installed";
  EdsServer::Options options;
  options.startFactory = false;
  // This is the bus name of the source registry, the same one that SilentName claims in the
  // timeout test. The refusal must be reported as access-denied and not as a missing service.
  options.deniedNames = {"org.gnome.evolution.dataserver.Sources5"};
  EdsServer server(options);
  ASSERT_EQ(server.failure(), "") << server.log();
  RunResult r = calendar("2025-03-10T00:00:00Z", "2025-03-13T00:00:00Z", server.env());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"type":"error","code":"calendar-unavailable","reason":"access-denied","message":"calendar access was denied by the calendar service","fatal":true})"
      "\n");
  EXPECT_NE(r.err.find("[quillon-helper] calendar unavailable: access-denied\n[quillon-helper] "),
            std::string::npos)
      << r.err;

  // The checks of the helper above ran in a child process and are not bound by the one-bus rule.
  // Only the in-process check below needs this process to be on the server's bus.
  if (!useSessionBus(server.env()["DBUS_SESSION_BUS_ADDRESS"])) {
    GTEST_SKIP() << "this process already uses another session bus; run this test alone";
  }
  EXPECT_EQ(calendarPermissionState(), "denied");
}

// Owns a bus name and never answers a call to it.
class SilentName {
 public:
  // Opens a private connection, separate from GLib's shared session bus, so it does not use up the
  // one bus that useSessionBus allows. Errors do not throw: they are kept as text, and the caller
  // has to check that failure() is empty before relying on the name.
  SilentName(const std::string& address, const char* name) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      // The text is copied into the string before the error that owns it is freed.
      failure_ = error->message;
      g_error_free(error);
      return;
    }
    // Installed before the name is requested, so that no call can arrive in between. GLib would
    // answer an unhandled method call with an error, and the caller would then see a failure at
    // once instead of silence.
    g_dbus_connection_add_filter(connection_, swallowCalls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    if (!reply) {
      failure_ = error->message;
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
  }
  ~SilentName() {
    // Null when connecting failed. If only the name request failed, the connection is still held
    // and is released here.
    if (connection_) g_object_unref(connection_);
  }
  const std::string& failure() const { return failure_; }

 private:
  // GLib runs filters on its own worker thread, so this touches no member of the class. A filter
  // owns the message it is given: dropping it means releasing it and returning null, and passing
  // it on means returning it. Replies are not method calls and pass through, which the
  // constructor's own request depends on.
  static GDBusMessage* swallowCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                    gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }
  GDBusConnection* connection_ = nullptr;
  std::string failure_;
};

TEST(CalendarService, SilentRegistryGivesTimeout) {
  if (auto missing = EdsServer::missingProgram()) GTEST_SKIP() << *missing << " is not installed";
  EdsServer::Options options;
  // The real registry has to stay off so that its bus name is free for SilentName to take.
  options.startRegistry = false;
  options.startFactory = false;
  EdsServer bus(options);
  ASSERT_EQ(bus.failure(), "");
  // Declared after the bus, so it is destroyed first and gives up its connection while the bus is
  // still running.
  SilentName registry(bus.env()["DBUS_SESSION_BUS_ADDRESS"],
                      "org.gnome.evolution.dataserver.Sources5");
  ASSERT_EQ(registry.failure(), "");
  // The bus gives up on the unanswered call after its own 25 s, well inside the run's 120 s.
  RunResult r = calendar("2025-03-10T00:00:00Z", "2025-03-13T00:00:00Z", bus.env());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"type":"error","code":"calendar-unavailable","reason":"timeout","message":"the calendar service did not answer in time","fatal":true})"
      "\n");
  EXPECT_NE(r.err.find("[quillon-helper] calendar unavailable: timeout\n[quillon-helper] "),
            std::string::npos)
      << r.err;
}

TEST(CalendarArguments, BadWindowIsABadArgument) {
  // The start has no zone and the end has one, so the message must name --from. Exit code 2 sets a
  // wrong argument apart from an unavailable calendar, which gives 1, and the message is expected
  // on stdout.
  RunResult r = calendar("2025-03-10T00:00:00", "2025-03-13T00:00:00Z", noBus());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.out.find("--from must be an ISO 8601 date-time with a zone, got 2025-03-10T00:00:00"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace qh::test
