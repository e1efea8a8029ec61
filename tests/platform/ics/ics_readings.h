// The ways the iCalendar-file store reads a file, for tests that must give the same every way:
// whole; as a stream of its events, keeping what can reach the window parsed; and as a stream
// that keeps nothing, reading every event it needs again from the file.
#pragma once

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/ics/ics_calendar_store.h"

namespace qh::test {

struct IcsReading {
  const char* name;
  uint64_t streamFrom;
  size_t heldBytes;
  std::unique_ptr<CalendarStore> store(std::string path, std::vector<std::string> user) const {
    return makeIcsCalendarStoreStreamingFrom(std::move(path), std::move(user), streamFrom,
                                             heldBytes);
  }
};

inline std::vector<IcsReading> icsReadings() {
  return {{"Whole", std::numeric_limits<uint64_t>::max(), 0},
          {"Streamed", 0, size_t{64} << 20},
          {"StreamedReadAgain", 0, 0}};
}

}  // namespace qh::test
