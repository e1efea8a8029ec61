// The calendar module: Evolution Data Server's calendars and identities, and iCalendar files.
#include "base/library_table.h"
#include "modules/module_tables.h"

namespace {

const qh::CalendarTable kTable{QH_VERSION, QH_CALENDAR_FACTORIES(QH_PLATFORM_TABLE_ENTRY)};

}  // namespace

QH_EXPORT_TABLE(qh_calendar_module_table, kTable)
