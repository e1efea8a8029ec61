// The iCalendar-file store with its bounds set: the size from which a file is read as a stream
// of its events, and the bytes of events it keeps parsed for later instead of reading them
// again. Tests read the same files every way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/calendar_store.h"

namespace qh {

std::unique_ptr<CalendarStore> makeIcsCalendarStoreStreamingFrom(
    std::string path, std::vector<std::string> userAddresses, uint64_t bytes, size_t heldBytes);

}  // namespace qh
