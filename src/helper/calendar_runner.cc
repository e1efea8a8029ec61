// The calendar subcommand: one read of the window, one line, exit.
#include <algorithm>
#include <chrono>

#include "base/diagnostics.h"
#include "calendar_core/calendar_lines.h"
#include "calendar_core/event_matching.h"
#include "helper/emitter.h"
#include "helper/exits.h"
#include "helper/runners.h"
#include "platform/calendar_store.h"

namespace qh {
namespace {

constexpr std::chrono::seconds kCalendarTimeout{120};
// Looking up the user's addresses for iCalendar files is a courtesy; it must not hold the run.
constexpr std::chrono::seconds kIdentityTimeout{5};

[[noreturn]] void unavailable(const CalendarStoreError& error) {
  // The line the host's logs look for, then which case it was on a line of its own.
  diagnostic("calendar unavailable: " + std::string(toString(error.reason)));
  if (!error.detail.empty()) diagnostic(error.detail);
  Emitter::shared().emit(calendarUnavailableLine(error.reason));
  exitAfterFlush(exitCode(error.reason));
}

}  // namespace

// Linux has no access prompt: the calendar service grants or refuses on each call, so `request`
// changes nothing.
void runCalendar(const PlatformTables& platform, const TimeWindow& window, bool /*request*/,
                 const std::optional<std::string>& icsPath) {
  const CalendarTable& calendar = platform.calendar();
  // For files, the user is known by the calendar service's mail identities: asked only when an
  // event names people, and only when the service is set up at all.
  std::unique_ptr<CalendarStore> store =
      icsPath ? calendar.makeIcsCalendarStoreWithLookup(
                    *icsPath,
                    [&calendar] {
                      if (!calendar.calendarServiceConfigured()) return std::vector<std::string>{};
                      return calendar.desktopUserAddresses(kIdentityTimeout);
                    })
              : calendar.makeEdsCalendarStore(kCalendarTimeout);
  CalendarRead read;
  try {
    read = store->read(window);
  } catch (const CalendarStoreError& error) {
    unavailable(error);
  }

  const size_t fetched = std::max(read.eventCount, read.events.size());
  keepEarliestEvents(read.events);
  std::vector<CalendarMatch> matches = buildMatches(read.events, window, store->source());
  diagnostic("calendar: " + std::to_string(read.calendarCount) + " calendars, " +
             std::to_string(fetched) + " events read, " + std::to_string(matches.size()) +
             " overlapping");
  // Written straight from the matches: the line may hold tens of thousands of attendees.
  if (auto line = encodeCalendarEventsLine(window, matches, store->source())) {
    Emitter::shared().emitEncoded(std::move(*line));
  }
  exitAfterFlush(0);
}

}  // namespace qh
