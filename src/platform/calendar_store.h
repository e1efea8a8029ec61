// Where the calendar's events come from: Evolution Data Server or iCalendar files.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "calendar_core/calendar_lines.h"
#include "calendar_core/event_matching.h"
#include "calendar_core/time_window.h"

namespace qh {

// Why a store could not be read; `detail` tells the diagnostic line which case it was.
struct CalendarStoreError : std::runtime_error {
  CalendarStoreError(CalendarUnavailableReason reason_, std::string detail_)
      : std::runtime_error(detail_), reason(reason_), detail(std::move(detail_)) {}
  CalendarUnavailableReason reason;
  std::string detail;
};

struct CalendarRead {
  size_t calendarCount = 0;
  // Every occurrence that occursInWindow, earliest start first (equal starts by id). A store
  // may keep only the earliest calendarMaxItems of them.
  std::vector<RawEvent> events;
  // How many occurrences were read, also those a store did not keep; at least events.size().
  size_t eventCount = 0;
};

class CalendarStore {
 public:
  virtual ~CalendarStore() = default;
  // The tag of the lines: "eds" or "ics".
  virtual std::string_view source() const = 0;
  // Blocks the calling thread; throws CalendarStoreError.
  virtual CalendarRead read(const TimeWindow& window) = 0;
};

// The enabled event calendars of Evolution Data Server on the session bus. `timeout` bounds
// the whole read. Without EDS in the build, read() reports noCalendars.
std::unique_ptr<CalendarStore> makeEdsCalendarStore(std::chrono::seconds timeout);

// One .ics file, or every .ics file under a folder. Attendees whose address is one of
// `userAddresses` (compared ignoring case) are the current user.
std::unique_ptr<CalendarStore> makeIcsCalendarStore(std::string path,
                                                    std::vector<std::string> userAddresses);

// The same, with the user's addresses asked of `userAddresses` only when an event names an
// attendee or organizer, and then once.
using UserAddressLookup = std::function<std::vector<std::string>()>;
std::unique_ptr<CalendarStore> makeIcsCalendarStoreWithLookup(std::string path,
                                                              UserAddressLookup userAddresses);

// Whether the user has set up the calendar service (it keeps its sources in the user's
// configuration folder). Reads no bus.
bool calendarServiceConfigured();

// The addresses of the desktop's enabled mail identities (Evolution Data Server), lower case;
// empty when there is no calendar service. Waits at most `timeout`.
std::vector<std::string> desktopUserAddresses(std::chrono::seconds timeout);

// "granted" when the calendar service answers, "denied" when it refuses access, else
// "not-determined".
std::string calendarPermissionState();

}  // namespace qh
