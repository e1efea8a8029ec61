// Rule expansion: seeking to the window gives what stepping from DTSTART gives, and a rule
// that would run for hours stops at the window.
#include "platform/ics/recurrence.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "calendar_core/time_window.h"

namespace qh::ical {
namespace {

Instant at(const char* text) { return parseISODate(text).value(); }

std::vector<std::string> expand(const char* ruleText, const SeriesStart& start, Instant from,
                                Instant to, RuleOutcome* outcome = nullptr, size_t most = 5000) {
  std::vector<std::string> out;
  ExpansionBudget budget(1'000'000'000);
  RuleOutcome o =
      expandRule(icalrecurrencetype_from_string(ruleText), start, from, to, budget, [&](Instant t) {
        out.push_back(isoString(t));
        return out.size() < most;
      });
  if (outcome) *outcome = o;
  return out;
}

SeriesStart newYork(const char* wall) {
  SeriesStart start;
  start.wall = icaltime_from_string(wall);
  start.zone = icaltimezone_get_builtin_timezone("America/New_York");
  return start;
}

TEST(Recurrence, SeekingGivesWhatSteppingGives) {
  // The COUNT rules run out inside the window or after it.
  const char* rules[] = {
      "FREQ=DAILY;INTERVAL=3",
      "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE",
      "FREQ=MONTHLY;BYDAY=-1FR",
      "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=10,20",
      "FREQ=DAILY;COUNT=430",
      "FREQ=WEEKLY;INTERVAL=3;COUNT=22",
      "FREQ=WEEKLY;COUNT=125;BYDAY=TU,TH",
      "FREQ=WEEKLY;INTERVAL=2;WKST=SU;COUNT=92;BYDAY=SU,MO,SA",
      "FREQ=WEEKLY;INTERVAL=3;WKST=TH;COUNT=60;BYDAY=MO,WE,FR",
      "FREQ=WEEKLY;COUNT=62;BYDAY=MO",
      "FREQ=HOURLY;INTERVAL=5;BYMINUTE=0,30",
      "FREQ=MINUTELY;INTERVAL=7;BYHOUR=9,10",
      "FREQ=SECONDLY;INTERVAL=3599",
      "FREQ=HOURLY;COUNT=20000;BYMINUTE=15,45",
      "FREQ=MINUTELY;INTERVAL=13;COUNT=47000",
      "FREQ=HOURLY;BYDAY=SA;BYMONTHDAY=1,-1;BYSETPOS=1",
      "FREQ=MINUTELY;BYMONTH=3;BYMONTHDAY=15;BYHOUR=12;COUNT=100",
  };
  const SeriesStart start = newYork("20240115T092000");
  const Instant windowStart = at("2025-03-01T00:00:00Z"), windowEnd = at("2025-03-31T00:00:00Z");
  for (const char* rule : rules) {
    // From before DTSTART nothing can be skipped: every start is stepped to.
    std::vector<std::string> stepped, seeking = expand(rule, start, windowStart, windowEnd);
    for (const std::string& t :
         expand(rule, start, at("2024-01-01T00:00:00Z"), windowEnd, nullptr, 10'000'000)) {
      if (t >= isoString(windowStart)) stepped.push_back(t);
    }
    if (stepped.size() > seeking.size()) stepped.resize(seeking.size());
    EXPECT_EQ(seeking, stepped) << rule;
    EXPECT_FALSE(seeking.empty()) << rule;  // each rule, COUNT or not, reaches the window
  }
}

TEST(Recurrence, HostileRulesStopAtTheWindow) {
  // A year of seconds before the window, and a count that would last 63 years.
  RuleOutcome outcome;
  SeriesStart utc;
  utc.wall = icaltime_from_string("20240301T000000");
  utc.zone = icaltimezone_get_utc_timezone();
  auto seconds = expand("FREQ=SECONDLY;COUNT=2000000000", utc, at("2025-03-01T00:00:00Z"),
                        at("2025-03-31T00:00:00Z"), &outcome);
  ASSERT_EQ(seconds.size(), 5000u);
  EXPECT_EQ(seconds.front(), "2025-03-01T00:00:00.000Z");
  EXPECT_EQ(seconds.back(), "2025-03-01T01:23:19.000Z");
  EXPECT_EQ(outcome, RuleOutcome::done);

  // The count runs out inside the window: 2025-03-01 is 31,536,000 s after 2024-03-01.
  seconds = expand("FREQ=SECONDLY;COUNT=31536010", utc, at("2025-03-01T00:00:00Z"),
                   at("2025-03-31T00:00:00Z"));
  ASSERT_EQ(seconds.size(), 10u);
  EXPECT_EQ(seconds.back(), "2025-03-01T00:00:09.000Z");

  // Rules that match rarely or never end at the window instead of searching for years; those
  // that can never match (no February has a 30th, counted from either end) say so.
  SeriesStart from1900 = utc;
  from1900.wall = icaltime_from_string("19000101T090000");
  struct Never {
    const char* rule;
    const SeriesStart& start;
    RuleOutcome outcome;
  };
  for (const Never& c : std::initializer_list<Never>{
           {"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=29", utc, RuleOutcome::done},
           {"FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30", utc, RuleOutcome::neverMatches},
           {"FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30;COUNT=5", utc, RuleOutcome::neverMatches},
           {"FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30", utc, RuleOutcome::neverMatches},
           {"FREQ=MONTHLY;BYMONTHDAY=-30;BYMONTH=2", from1900, RuleOutcome::neverMatches},
           {"FREQ=YEARLY;BYMONTHDAY=31,-31;BYMONTH=4,6,9,11", from1900, RuleOutcome::neverMatches},
       }) {
    EXPECT_TRUE(
        expand(c.rule, c.start, at("2025-03-01T00:00:00Z"), at("2025-03-31T00:00:00Z"), &outcome)
            .empty())
        << c.rule;
    EXPECT_EQ(outcome, c.outcome) << c.rule;
  }
  // Counted from the month's end, a day the month has is found: February's 29th from the end.
  EXPECT_EQ(expand("FREQ=MONTHLY;BYMONTHDAY=-29;BYMONTH=2", from1900, at("2024-02-01T00:00:00Z"),
                   at("2024-03-01T00:00:00Z"), &outcome),
            std::vector<std::string>{"2024-02-01T09:00:00.000Z"});
  EXPECT_EQ(outcome, RuleOutcome::done);

  // A rule libical searches centuries for in one call (no February's first is its fifth
  // Monday) spends a file's budget by that call's time within a few such rules.
  ExpansionBudget file(10'000'000);
  RuleOutcome last = RuleOutcome::done;
  for (int i = 0; i < 3 && !file.spent(); ++i) {
    last = expandRule(
        icalrecurrencetype_from_string("FREQ=MONTHLY;BYDAY=5MO;BYMONTH=2;BYMONTHDAY=1"), from1900,
        at("2025-03-01T00:00:00Z"), at("2025-03-31T00:00:00Z"), file, [](Instant) { return true; });
  }
  EXPECT_TRUE(file.spent());
  EXPECT_EQ(last, RuleOutcome::budgetSpent);

  // A budget spent is said so.
  ExpansionBudget small(1000);
  EXPECT_EQ(expandRule(icalrecurrencetype_from_string("FREQ=DAILY;BYDAY=MO;COUNT=100000"), utc,
                       at("2025-03-01T00:00:00Z"), at("2025-03-31T00:00:00Z"), small,
                       [](Instant) { return true; }),
            RuleOutcome::budgetSpent);
}

}  // namespace
}  // namespace qh::ical
