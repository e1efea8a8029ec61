// The iCalendar-file store with its size for reading a file as a stream of events set: tests
// read the same files both ways.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/calendar_store.h"

namespace qh {

std::unique_ptr<CalendarStore> makeIcsCalendarStoreStreamingFrom(
    std::string path, std::vector<std::string> userAddresses, uint64_t bytes);

}  // namespace qh
