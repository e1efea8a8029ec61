/*
 * Checks the parsing of ISO date-times, the building of a window from two of them, the writing of
 * an instant as UTC text and the share of a window that a span covers. Three of the tests walk a
 * table of cases and print the case's input on a failure. Where the formatting and ratio tests
 * start from text, they get their instants from the parser through `at`, so a broken parser makes
 * them fail as well.
 */
#include "calendar_core/time_window.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

using namespace std::chrono;

// A text that does not parse is recorded as a failure, but the test goes on with the epoch.
// ASSERT_TRUE cannot be used here because it needs a function that returns void.
Instant at(const char* text) {
  auto instant = parseISODate(text);
  EXPECT_TRUE(instant) << text;
  return instant.value_or(Instant{});
}

TEST(ParseISODate, AcceptsRfc3339WithZoneOnly) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: rejected
  } cases[] = {
      {"2025-03-04T09:00:00Z", "2025-03-04T09:00:00.000Z"},
      {"2025-03-04T09:00:00.250+01:00", "2025-03-04T08:00:00.250Z"},
      {"2025-03-04t09:00:00.5z", "2025-03-04T09:00:00.500Z"},
      {"2025-03-04 09:00:00-05:30", "2025-03-04T14:30:00.000Z"},
      {"2025-03-04T09:00:00.123456789Z", "2025-03-04T09:00:00.123Z"},
      {"2024-02-29T23:59:60Z", "2024-03-01T00:00:00.000Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
      {"9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999Z"},
      {"2025-03-04T09:00:00", nullptr},
      {"2025-03-04", nullptr},
      {"2025-03-04T09:00Z", nullptr},
      {"2025-03-04T09:00:00.Z", nullptr},
      {"2025-03-04T09:00:00+0100", nullptr},
      {"2025-02-29T09:00:00Z", nullptr},
      {"2025-13-01T09:00:00Z", nullptr},
      {"2025-03-04T24:00:00Z", nullptr},
      {"2025-03-04T09:00:00Z ", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto instant = parseISODate(c.text);
    if (!c.utc) {
      EXPECT_FALSE(instant) << c.text;
    } else {
      // Ends the test on a rejected text, because the next line dereferences the optional.
      ASSERT_TRUE(instant) << c.text;
      EXPECT_EQ(isoString(*instant), c.utc) << c.text;
    }
  }
}

// The first case has two bad texts and expects the complaint about --from, so the order of the
// checks matters. 1 March to 1 April is exactly 31 days and passes; one second more does not. In
// the last case 10:00+01:00 equals 09:00Z, so an empty window is accepted.
TEST(TimeWindow, ParseReportsTheFirstFailure) {
  struct Case {
    const char* from;
    const char* to;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"2025-03-04T09:00:00", "junk",
       "--from must be an ISO 8601 date-time with a zone, got 2025-03-04T09:00:00"},
      {"2025-03-04T09:00:00Z", "2025-03-04",
       "--to must be an ISO 8601 date-time with a zone, got 2025-03-04"},
      {"2025-03-04T09:00:00Z", "2025-03-04T08:59:59Z", "--to must not be before --from"},
      {"2025-03-01T00:00:00Z", "2025-04-01T00:00:01Z", "the window may be at most 31 days"},
      {"2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", nullptr},
      {"2025-03-04T09:00:00Z", "2025-03-04T10:00:00+01:00", nullptr},
  };
  for (const auto& c : cases) {
    auto result = TimeWindow::parse(c.from, c.to);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<WindowError>(result)) << c.from << " " << c.to;
      EXPECT_EQ(std::get<WindowError>(result).message, c.error);
    } else {
      ASSERT_TRUE(std::holds_alternative<TimeWindow>(result)) << c.from << " " << c.to;
    }
  }
}

TEST(IsoString, MatchesTheEventTimestampsAndCutsMilliseconds) {
  EXPECT_EQ(isoString(at("2025-03-04T11:00:00+02:00")), "2025-03-04T09:00:00.000Z");
  // The cut goes to the earlier millisecond, not towards zero: one microsecond before 1970 belongs
  // to .999 of the previous second.
  EXPECT_EQ(isoString(Instant(microseconds(-1))), "1969-12-31T23:59:59.999Z");
  // The microseconds end in 042999, which must give .042 and not round up to .043.
  EXPECT_EQ(isoString(Instant(microseconds(1741356309042999))), "2025-03-07T14:05:09.042Z");
  // Outside the nanosecond clock's range the same form is written.
  EXPECT_EQ(isoString(at("1500-06-01T12:00:00.007Z")), "1500-06-01T12:00:00.007Z");
}

// Ratios keep three decimals: 20 of 60 minutes is 0.333. A span that ends before it starts counts
// as 0, not as a negative share.
TEST(OverlapRatio, ShareOfTheWindowRounded) {
  TimeWindow hour{at("2025-03-04T10:00:00Z"), at("2025-03-04T11:00:00Z")};
  // A window of no length cannot be divided by, so its ratio is 1 or 0: 1 for a span that starts
  // at that moment and goes on, 0 for one that ends there or is itself empty.
  TimeWindow instant{hour.start, hour.start};
  struct Case {
    const TimeWindow* window;
    const char* start;
    const char* end;
    double ratio;
  } cases[] = {
      {&hour, "2025-03-04T10:30:00Z", "2025-03-04T12:00:00Z", 0.5},
      {&hour, "2025-03-04T09:00:00Z", "2025-03-04T12:00:00Z", 1},
      {&hour, "2025-03-04T10:00:00Z", "2025-03-04T10:20:00Z", 0.333},
      {&hour, "2025-03-04T10:00:00Z", "2025-03-04T10:40:00Z", 0.667},
      {&hour, "2025-03-04T11:00:00Z", "2025-03-04T12:00:00Z", 0},
      {&hour, "2025-03-04T10:30:00Z", "2025-03-04T10:10:00Z", 0},
      {&instant, "2025-03-04T10:00:00Z", "2025-03-04T10:30:00Z", 1},
      {&instant, "2025-03-04T09:00:00Z", "2025-03-04T10:00:00Z", 0},
      {&instant, "2025-03-04T10:00:00Z", "2025-03-04T10:00:00Z", 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(overlapRatio(*c.window, at(c.start), at(c.end)), c.ratio)
        << c.start << " " << c.end;
  }
}

}  // namespace
}  // namespace qh
