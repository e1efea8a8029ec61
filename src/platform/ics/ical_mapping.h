// Mapping libical components onto RawEvent; shared by the iCalendar-file and EDS stores.
#pragma once

#include <libical/ical.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "calendar_core/event_matching.h"

namespace qh::ical {

// Addresses of the current user that are costly to learn: asked for once, by the first call of
// addresses(), from any thread.
class UserAddressSource {
 public:
  explicit UserAddressSource(std::function<std::vector<std::string>()> lookup)
      : lookup_(std::move(lookup)) {}
  const std::vector<std::string>& addresses();

 private:
  std::once_flag once_;
  std::function<std::vector<std::string>()> lookup_;
  std::vector<std::string> addresses_;
};

// Lower-cased addresses of the current user, without "mailto:", and where more come from when
// one is compared (so that a calendar without attendees or organizers never asks).
struct UserAddresses {
  std::vector<std::string> addresses;
  std::shared_ptr<UserAddressSource> more;
  bool contains(const std::optional<std::string>& url) const;
};

// Everything but start and end: identifiers, texts, status, organizer and attendees.
RawEvent eventFields(icalcomponent* event, const UserAddresses& user);

// An instant from a time: UTC, in `zone`, or, for a date or a floating time, local.
Instant toInstant(const icaltimetype& time, const icaltimezone* zone);

// The zone a property's TZID names: a VTIMEZONE of the enclosing calendar, else libical's
// built-in zones; nothing for UTC, floating times and unknown zones (read as local).
icaltimezone* propertyZone(icalproperty* property, icalcomponent* component);

// The instant of a DTSTART, DTEND or RECURRENCE-ID property, its zone resolved as above.
std::optional<Instant> propertyInstant(icalproperty* property, icalcomponent* component,
                                       icaltimetype* rawTime = nullptr);

// Whether the component repeats (RRULE, RDATE) or is one occurrence of a series.
bool isRecurring(icalcomponent* event);

}  // namespace qh::ical
