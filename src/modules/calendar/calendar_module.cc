// The calendar module: Evolution Data Server's calendars and identities, and iCalendar files.
#include "modules/module_tables.h"

namespace {

const qh::modules::CalendarTable kTable{
    QH_VERSION,
    &qh::makeEdsCalendarStore,
    &qh::makeIcsCalendarStoreWithLookup,
    &qh::desktopUserAddresses,
    &qh::calendarServiceConfigured,
    &qh::calendarPermissionState,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const qh::modules::CalendarTable*
qh_calendar_module_table() {
  return &kTable;
}
