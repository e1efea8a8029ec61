// Built without Evolution Data Server: only iCalendar files can be read.
#include "platform/calendar_store.h"

namespace qh {
namespace {

class MissingEdsStore final : public CalendarStore {
 public:
  std::string_view source() const override { return calendarSourceEds; }
  // Throws instead of returning an empty read, which would look like a calendar without events.
  CalendarRead read(const TimeWindow&) override {
    throw CalendarStoreError(CalendarUnavailableReason::noCalendars,
                             "built without Evolution Data Server; use --ics");
  }
};

}  // namespace

// The time-out is ignored because this store never waits for a service.
std::unique_ptr<CalendarStore> makeEdsCalendarStore(std::chrono::seconds) {
  return std::make_unique<MissingEdsStore>();
}

std::vector<std::string> desktopUserAddresses(std::chrono::seconds) { return {}; }

bool calendarServiceConfigured() { return false; }

// Not "denied", because no access was ever asked for or refused.
std::string calendarPermissionState() { return "not-determined"; }

}  // namespace qh
