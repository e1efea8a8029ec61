#include "platform/ics/recurrence.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ics/ical_mapping.h"

namespace qh::ical {
namespace {

using namespace std::chrono;

// What one step of libical's iterator costs against one candidate of our own: libical's step is
// a few microseconds, ours a few nanoseconds.
constexpr uint64_t kLibicalStepCost = 100;
// A call into libical that takes more than 50 ms (a rule that never matches, whose next match
// libical searches for until the year 2582, takes half a second) costs by its time: 20 steps
// of budget a microsecond, so that a file's rules wait for one or two such calls, not for
// hundreds. An ordinary call takes microseconds; only a machine that stalls the helper for
// 50 ms ten times within a read's calls into libical would see its budget cut by this.
constexpr auto kSlowLibicalCall = std::chrono::milliseconds(50);
constexpr uint64_t kLibicalCostPerMicrosecond = 20;

// Calls `f`, charging `budget` for its time when it was slow; false when that spent it.
template <typename F>
bool timedCall(ExpansionBudget& budget, F f) {
  auto started = std::chrono::steady_clock::now();
  f();
  auto spent = std::chrono::steady_clock::now() - started;
  if (spent < kSlowLibicalCall) return true;
  auto us = static_cast<uint64_t>(duration_cast<microseconds>(spent).count());
  return budget.take(us * kLibicalCostPerMicrosecond);
}

constexpr int64_t kDay = 86400;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

int64_t dayNumber(int y, int m, int d) {
  return sys_days(year(y) / month(static_cast<unsigned>(m)) / day(static_cast<unsigned>(d)))
      .time_since_epoch()
      .count();
}

// A wall-clock time as seconds on a zone-free count (days since 1970-01-01 times 86,400).
int64_t wallSeconds(const icaltimetype& t) {
  int64_t seconds = dayNumber(t.year, t.month, t.day) * kDay;
  if (!t.is_date) seconds += t.hour * 3600 + t.minute * 60 + t.second;
  return seconds;
}

icaltimetype wallTime(int64_t seconds, bool isDate) {
  year_month_day date{sys_days(days(floorDiv(seconds, kDay)))};
  icaltimetype t = icaltime_null_time();
  t.year = static_cast<int>(date.year());
  t.month = static_cast<int>(static_cast<unsigned>(date.month()));
  t.day = static_cast<int>(static_cast<unsigned>(date.day()));
  t.is_date = isDate ? 1 : 0;
  if (!isDate) {
    int64_t inDay = floorMod(seconds, kDay);
    t.hour = static_cast<int>(inDay / 3600);
    t.minute = static_cast<int>(inDay / 60 % 60);
    t.second = static_cast<int>(inDay % 60);
  }
  return t;
}

// The wall-clock time of an instant in `zone` (nothing: local time), as seconds of wallSeconds.
int64_t wallOf(Instant instant, const icaltimezone* zone) {
  auto seconds =
      static_cast<time_t>(floor<std::chrono::seconds>(instant.time_since_epoch()).count());
  if (zone) {
    return wallSeconds(icaltime_from_timet_with_zone(seconds, 0, const_cast<icaltimezone*>(zone)));
  }
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return dayNumber(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * kDay +
         int64_t{tm.tm_hour} * 3600 + int64_t{tm.tm_min} * 60 + tm.tm_sec;
}

Instant instantOfWall(int64_t seconds, const SeriesStart& start) {
  return toInstant(wallTime(seconds, start.wall.is_date),
                   start.wall.is_date ? nullptr : start.zone);
}

// The last instant that UNTIL allows: a date includes its whole day; a floating or zoned value
// is read in the series' zone.
Instant untilInstant(const icaltimetype& until, const SeriesStart& start) {
  if (icaltime_is_null_time(until)) return Instant::max();
  // An all-day series ends with the date UNTIL names, also when a client wrote it as a time
  // (Exchange writes the last day's midnight in UTC).
  if (until.is_date || start.wall.is_date) {
    int64_t next = (dayNumber(until.year, until.month, until.day) + 1) * kDay;
    return toInstant(wallTime(next, start.wall.is_date),
                     start.wall.is_date ? nullptr : start.zone) -
           microseconds(1);
  }
  if (icaltime_is_utc(until)) return toInstant(until, icaltimezone_get_utc_timezone());
  icaltimetype floating = until;
  floating.zone = nullptr;
  return toInstant(floating, start.zone);
}

template <size_t N>
bool hasAny(const short (&values)[N]) {
  return values[0] != ICAL_RECURRENCE_ARRAY_MAX;
}

template <size_t N, typename F>
void forEach(const short (&values)[N], F f) {
  for (size_t i = 0; i < N && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) f(values[i]);
}

bool hasByParts(const icalrecurrencetype& r) {
  return hasAny(r.by_second) || hasAny(r.by_minute) || hasAny(r.by_hour) || hasAny(r.by_day) ||
         hasAny(r.by_month_day) || hasAny(r.by_year_day) || hasAny(r.by_week_no) ||
         hasAny(r.by_month) || hasAny(r.by_set_pos);
}

// A month-day list that none of the rule's months can hold (BYMONTH=2;BYMONTHDAY=30, or -30
// counted from the month's end) gives nothing; libical would search for it until the year 2582,
// half a second a rule.
bool impossibleMonthDays(const icalrecurrencetype& r) {
  if (!hasAny(r.by_month_day) || hasAny(r.by_year_day) || hasAny(r.by_week_no)) return false;
  static constexpr int kLongest[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int longest = 0;
  if (hasAny(r.by_month)) {
    forEach(r.by_month, [&](short m) {
      int month = icalrecurrencetype_month_month(m);
      longest = std::max(longest, month >= 1 && month <= 12 ? kLongest[month] : 31);
    });
  } else {
    longest = 31;
  }
  bool possible = false;
  forEach(r.by_month_day, [&](short d) { possible = possible || (d < 0 ? -d : d) <= longest; });
  return !possible;
}

struct IteratorFree {
  void operator()(icalrecur_iterator* it) const { icalrecur_iterator_free(it); }
};
using IteratorPtr = std::unique_ptr<icalrecur_iterator, IteratorFree>;

struct Seek {
  int64_t wall;   // where to start, in wall seconds
  int64_t index;  // how many occurrences come before it
};

// A WEEKLY rule whose only part is BYDAY without positions (as calendar clients write a
// meeting on some weekdays, often with a COUNT) has the same days every period: the start of the
// last period before `fromWall`, and how many occurrences come before it, are arithmetic.
std::optional<Seek> weeklyByDaySeek(const icalrecurrencetype& r, int64_t startWall,
                                    int64_t fromWall) {
  if (r.freq != ICAL_WEEKLY_RECURRENCE || !hasAny(r.by_day)) return std::nullopt;
  if (hasAny(r.by_second) || hasAny(r.by_minute) || hasAny(r.by_hour) || hasAny(r.by_month_day) ||
      hasAny(r.by_year_day) || hasAny(r.by_week_no) || hasAny(r.by_month) || hasAny(r.by_set_pos)) {
    return std::nullopt;
  }
  std::array<bool, 8> days{};  // libical's weekdays, Sunday = 1
  bool positions = false;
  forEach(r.by_day, [&](short d) {
    positions = positions || icalrecurrencetype_day_position(d) != 0;
    days[static_cast<size_t>(icalrecurrencetype_day_day_of_week(d)) % 8] = true;
  });
  if (positions || r.week_start < ICAL_SUNDAY_WEEKDAY || r.week_start > ICAL_SATURDAY_WEEKDAY) {
    return std::nullopt;
  }
  const int64_t startDay = floorDiv(startWall, kDay);
  auto weekday = [](int64_t day) { return floorMod(day + 4, 7) + 1; };  // 1970-01-01: Thursday
  const int64_t weekStart = startDay - floorMod(weekday(startDay) - r.week_start, 7);
  const int64_t period = static_cast<int64_t>(r.interval) * 7;
  const int64_t periods = (floorDiv(fromWall, kDay) - weekStart) / period;
  if (periods <= 0) return std::nullopt;
  int64_t perPeriod = 0, beforeStart = 0;
  for (int64_t day = weekStart; day < weekStart + 7; ++day) {
    if (!days[static_cast<size_t>(weekday(day))]) continue;
    ++perPeriod;
    beforeStart += day < startDay;
  }
  return Seek{(weekStart + periods * period) * kDay + floorMod(startWall, kDay),
              periods * perPeriod - beforeStart};
}

// DAILY and longer periods, through libical's iterator.
RuleOutcome expandWithLibical(const icalrecurrencetype& rule, const SeriesStart& start,
                              Instant from, Instant to, ExpansionBudget& budget,
                              const std::function<bool(Instant)>& take) {
  const bool isDate = start.wall.is_date;
  const icaltimezone* zone = isDate ? nullptr : start.zone;
  const Instant until = std::min(untilInstant(rule.until, start), to);
  icalrecurrencetype r = rule;
  const int count = r.count;
  r.count = 0;
  // COUNT is counted here, so that an UNTIL just past the window can end libical's own search
  // for the next match (which otherwise runs to its last year for a rule that rarely matches).
  int64_t stop = wallOf(until, zone) + kDay;
  r.until = wallTime(isDate ? floorDiv(stop, kDay) * kDay : stop, isDate);

  icaltimetype dtstart = start.wall;
  dtstart.zone = nullptr;
  if (budget.spent()) return RuleOutcome::budgetSpent;
  IteratorPtr it;
  bool inBudget = true;
  auto restart = [&] {
    inBudget = timedCall(budget, [&] { it.reset(icalrecur_iterator_new(r, dtstart)); }) && inBudget;
  };
  auto seekTo = [&](icaltimetype at) {
    bool done = false;
    inBudget = timedCall(budget, [&] { done = icalrecur_iterator_set_start(it.get(), at) != 0; }) &&
               inBudget;
    return done;
  };
  restart();
  if (!inBudget) return RuleOutcome::budgetSpent;
  if (!it) return RuleOutcome::unsupported;

  int64_t index = 0;
  const int64_t startWall = wallSeconds(dtstart);
  const int64_t fromWall = wallOf(from, zone) - kDay;
  if (fromWall > startWall) {
    if (count == 0) {
      if (!seekTo(wallTime(fromWall, isDate))) {
        restart();  // step from DTSTART instead
        if (!it) return RuleOutcome::unsupported;
      }
    } else if (!hasByParts(rule) &&
               (rule.freq == ICAL_DAILY_RECURRENCE || rule.freq == ICAL_WEEKLY_RECURRENCE)) {
      // One occurrence a period: the index of the first one to give is plain arithmetic.
      int64_t period =
          static_cast<int64_t>(rule.interval) * (rule.freq == ICAL_WEEKLY_RECURRENCE ? 7 : 1);
      int64_t skipped = (fromWall - startWall) / kDay / period;
      if (skipped >= count) return RuleOutcome::done;
      if (skipped > 0) {
        icaltimetype seek = wallTime(startWall + skipped * period * kDay, isDate);
        if (seekTo(seek)) {
          index = skipped;
        } else {
          restart();
          if (!it) return RuleOutcome::unsupported;
        }
      }
    } else if (auto seek = weeklyByDaySeek(rule, startWall, fromWall)) {
      if (seek->index >= count) return RuleOutcome::done;
      if (seekTo(wallTime(seek->wall, isDate))) {
        index = seek->index;
      } else {
        restart();
        if (!it) return RuleOutcome::unsupported;
      }
    }
  }
  if (!inBudget) return RuleOutcome::budgetSpent;
  for (;;) {
    if (count > 0 && index >= count) return RuleOutcome::done;
    if (!budget.take(kLibicalStepCost)) return RuleOutcome::budgetSpent;
    icaltimetype next;
    if (!timedCall(budget, [&] { next = icalrecur_iterator_next(it.get()); })) {
      return RuleOutcome::budgetSpent;
    }
    if (icaltime_is_null_time(next)) return RuleOutcome::done;
    ++index;
    next.zone = nullptr;
    next.is_date = isDate ? 1 : 0;
    Instant at = toInstant(next, zone);
    if (at > until) return RuleOutcome::done;
    if (at < from) continue;
    if (!take(at)) return RuleOutcome::done;
  }
}

// Sorted values of a BY list, or nothing when the rule has none.
template <size_t N>
std::vector<int> values(const short (&list)[N]) {
  std::vector<int> out;
  forEach(list, [&](short v) { out.push_back(v); });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<int> range(int first, int last) {
  std::vector<int> out;
  for (int v = first; v <= last; ++v) out.push_back(v);
  return out;
}

bool matchesSigned(const std::vector<int>& list, int value, int length) {
  for (int v : list) {
    if (v == value || (v < 0 && length + 1 + v == value)) return true;
  }
  return false;
}

// SECONDLY, MINUTELY and HOURLY rules, expanded here day by day: libical steps through every
// second or minute between matches, which for a rule that rarely matches takes hours.
class SubDailyRule {
 public:
  static std::optional<SubDailyRule> make(const icalrecurrencetype& r, const SeriesStart& start) {
    SubDailyRule rule;
    rule.unit_ = r.freq == ICAL_SECONDLY_RECURRENCE   ? 1
                 : r.freq == ICAL_MINUTELY_RECURRENCE ? 60
                                                      : 3600;
    rule.step_ = static_cast<int64_t>(r.interval) * rule.unit_;
    if (rule.step_ <= 0 || hasAny(r.by_week_no) || start.wall.is_date) return std::nullopt;
    rule.first_ = wallSeconds(start.wall);
    rule.gridOrigin_ = rule.first_ - floorMod(rule.first_, rule.unit_);
    bool ordinal = false;
    forEach(r.by_day, [&](short d) {
      ordinal = ordinal || icalrecurrencetype_day_position(d) != 0;
      rule.weekdays_[static_cast<size_t>(icalrecurrencetype_day_day_of_week(d)) % 8] = true;
    });
    if (ordinal) return std::nullopt;  // "the second Monday" means nothing within a day
    rule.anyWeekday_ = !hasAny(r.by_day);
    rule.months_ = values(r.by_month);
    for (int& m : rule.months_) m = icalrecurrencetype_month_month(static_cast<short>(m));
    rule.monthDays_ = values(r.by_month_day);
    rule.yearDays_ = values(r.by_year_day);
    rule.setPositions_ = values(r.by_set_pos);
    const int minute = start.wall.minute, second = start.wall.second;
    std::vector<int> hours = values(r.by_hour), minutes = values(r.by_minute),
                     seconds = values(r.by_second);
    // Parts at or above the period's own unit limit the periods; finer parts expand each one.
    rule.periodHours_ = hours.empty() ? range(0, 23) : hours;
    rule.hoursLimited_ = !hours.empty();
    if (rule.unit_ == 3600) {
      rule.expandMinutes_ = minutes.empty() ? std::vector<int>{minute} : minutes;
      rule.expandSeconds_ = seconds.empty() ? std::vector<int>{second} : seconds;
    } else if (rule.unit_ == 60) {
      rule.periodMinutes_ = minutes.empty() ? range(0, 59) : minutes;
      rule.minutesLimited_ = !minutes.empty();
      rule.expandSeconds_ = seconds.empty() ? std::vector<int>{second} : seconds;
    } else {
      rule.periodMinutes_ = minutes.empty() ? range(0, 59) : minutes;
      rule.minutesLimited_ = !minutes.empty();
      rule.periodSeconds_ = seconds.empty() ? range(0, 60) : seconds;
      rule.secondsLimited_ = !seconds.empty();
    }
    rule.count_ = r.count;
    rule.until_ = untilInstant(r.until, start);
    return rule;
  }

  RuleOutcome expand(const SeriesStart& start, Instant from, Instant to, ExpansionBudget& budget,
                     const std::function<bool(Instant)>& take) {
    const Instant until = std::min(until_, to);
    const int64_t lastDay = floorDiv(wallOf(until, start.zone), kDay) + 1;
    int64_t day = floorDiv(first_, kDay);
    index_ = 0;
    if (int64_t seekDay = floorDiv(wallOf(from, start.zone), kDay) - 1; seekDay > day) {
      if (count_ == 0) {
        day = seekDay;
      } else if (!limited()) {
        // A fixed number of occurrences a period: the index at the seek point is arithmetic.
        int64_t periods = (seekDay * kDay - gridOrigin_ + step_ - 1) / step_;
        int64_t perPeriod = static_cast<int64_t>(expandMinutes().size() * expandSeconds().size());
        int64_t beforeFirst = 0;
        for (int64_t t : periodTimes(gridOrigin_)) beforeFirst += t < first_;
        index_ = periods * perPeriod - beforeFirst;
        if (index_ >= count_) return RuleOutcome::done;
        day = seekDay;
      }
    }
    for (; day <= lastDay; ++day) {
      if (!budget.take()) return RuleOutcome::budgetSpent;
      if (!dayMatches(day)) continue;
      RuleOutcome outcome = RuleOutcome::done;
      bool more = forEachPeriod(
          day, budget,
          [&](int64_t period) {
            for (int64_t t : periodTimes(period)) {
              if (t < first_) continue;
              if (count_ > 0 && index_ >= count_) return false;
              ++index_;
              Instant at = instantOfWall(t, start);
              if (at > until) return false;
              if (at < from) continue;
              if (!take(at)) return false;
            }
            return true;
          },
          outcome);
      if (!more) return outcome;
    }
    return RuleOutcome::done;
  }

 private:
  bool limited() const {
    return !months_.empty() || !monthDays_.empty() || !yearDays_.empty() || !anyWeekday_ ||
           hoursLimited_ || minutesLimited_ || secondsLimited_ || !setPositions_.empty();
  }
  const std::vector<int>& expandMinutes() const {
    static const std::vector<int> none{0};
    return unit_ == 3600 ? expandMinutes_ : none;
  }
  const std::vector<int>& expandSeconds() const {
    static const std::vector<int> none{0};
    return unit_ == 1 ? none : expandSeconds_;
  }

  bool dayMatches(int64_t dayNumberValue) const {
    year_month_day date{sys_days(days(dayNumberValue))};
    int y = static_cast<int>(date.year());
    int m = static_cast<int>(static_cast<unsigned>(date.month()));
    int d = static_cast<int>(static_cast<unsigned>(date.day()));
    if (!months_.empty() && !std::binary_search(months_.begin(), months_.end(), m)) return false;
    if (!anyWeekday_) {
      // libical numbers the weekdays from Sunday = 1; 1970-01-01 was a Thursday.
      if (!weekdays_[static_cast<size_t>(floorMod(dayNumberValue + 4, 7) + 1)]) return false;
    }
    if (!monthDays_.empty()) {
      int length = static_cast<int>(static_cast<unsigned>(
          year_month_day_last(year(y) / month(static_cast<unsigned>(m)) / last).day()));
      if (!matchesSigned(monthDays_, d, length)) return false;
    }
    if (!yearDays_.empty()) {
      int yearDay = static_cast<int>(dayNumberValue - dayNumber(y, 1, 1)) + 1;
      int length = year(y).is_leap() ? 366 : 365;
      if (!matchesSigned(yearDays_, yearDay, length)) return false;
    }
    return true;
  }

  // Calls `f` with the start of each period of the grid within the day whose hour, minute and
  // second the rule allows; false when `f` or the budget stopped it.
  template <typename F>
  bool forEachPeriod(int64_t day, ExpansionBudget& budget, F f, RuleOutcome& outcome) const {
    const int64_t dayStart = day * kDay;
    auto onGrid = [&](int64_t t) {
      return t >= gridOrigin_ && floorMod(t - gridOrigin_, step_) == 0;
    };
    if (!hoursLimited_ && !minutesLimited_ && !secondsLimited_) {
      int64_t t = dayStart <= gridOrigin_
                      ? gridOrigin_
                      : gridOrigin_ + (dayStart - gridOrigin_ + step_ - 1) / step_ * step_;
      for (; t < dayStart + kDay; t += step_) {
        if (!budget.take()) return (outcome = RuleOutcome::budgetSpent, false);
        if (!f(t)) return false;
      }
      return true;
    }
    for (int h : periodHours_) {
      if (unit_ == 3600) {
        int64_t t = dayStart + int64_t{h} * 3600;
        if (!budget.take()) return (outcome = RuleOutcome::budgetSpent, false);
        if (onGrid(t) && !f(t)) return false;
        continue;
      }
      for (int m : periodMinutes_) {
        if (unit_ == 60) {
          int64_t t = dayStart + int64_t{h} * 3600 + int64_t{m} * 60;
          if (!budget.take()) return (outcome = RuleOutcome::budgetSpent, false);
          if (onGrid(t) && !f(t)) return false;
          continue;
        }
        for (int s : periodSeconds_) {
          if (s > 59) continue;  // a leap second is not a time of the day here
          int64_t t = dayStart + int64_t{h} * 3600 + int64_t{m} * 60 + s;
          if (!budget.take()) return (outcome = RuleOutcome::budgetSpent, false);
          if (onGrid(t) && !f(t)) return false;
        }
      }
    }
    return true;
  }

  // The times one period holds, in order, after BYSETPOS.
  std::vector<int64_t> periodTimes(int64_t period) const {
    std::vector<int64_t> times;
    for (int m : expandMinutes()) {
      for (int s : expandSeconds()) {
        if (m > 59 || s > 59) continue;
        times.push_back(period + int64_t{m} * 60 + s);
      }
    }
    if (setPositions_.empty()) return times;
    std::vector<int64_t> kept;
    auto size = static_cast<int>(times.size());
    for (int i = 0; i < size; ++i) {
      if (matchesSigned(setPositions_, i + 1, size)) kept.push_back(times[static_cast<size_t>(i)]);
    }
    return kept;
  }

  int64_t unit_ = 1;
  int64_t step_ = 1;
  int64_t first_ = 0;       // DTSTART's wall seconds
  int64_t gridOrigin_ = 0;  // start of DTSTART's period
  std::array<bool, 8> weekdays_{};
  bool anyWeekday_ = true;
  std::vector<int> months_, monthDays_, yearDays_, setPositions_;
  std::vector<int> periodHours_, periodMinutes_, periodSeconds_;
  std::vector<int> expandMinutes_, expandSeconds_;
  bool hoursLimited_ = false, minutesLimited_ = false, secondsLimited_ = false;
  int count_ = 0;
  int64_t index_ = 0;
  Instant until_ = Instant::max();
};

}  // namespace

RuleOutcome expandRule(const icalrecurrencetype& rule, const SeriesStart& start, Instant from,
                       Instant to, ExpansionBudget& budget,
                       const std::function<bool(Instant)>& take) {
  if (rule.interval < 1 || rule.count < 0) return RuleOutcome::unsupported;
  if (impossibleMonthDays(rule)) return RuleOutcome::neverMatches;
  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE:
    case ICAL_MINUTELY_RECURRENCE:
    case ICAL_HOURLY_RECURRENCE: {
      auto subDaily = SubDailyRule::make(rule, start);
      if (!subDaily) return RuleOutcome::unsupported;
      return subDaily->expand(start, from, to, budget, take);
    }
    case ICAL_DAILY_RECURRENCE:
    case ICAL_WEEKLY_RECURRENCE:
    case ICAL_MONTHLY_RECURRENCE:
    case ICAL_YEARLY_RECURRENCE:
      return expandWithLibical(rule, start, from, to, budget, take);
    default:
      return RuleOutcome::unsupported;
  }
}

}  // namespace qh::ical
