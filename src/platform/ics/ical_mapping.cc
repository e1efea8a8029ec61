/*
 * Turns libical components into the values of a RawEvent and libical times into Instants.
 * eventFields copies an event's texts and passes its organizer and attendees through participant,
 * which asks UserAddresses::contains whether each is the current user. Times take another path:
 * propertyInstant checks a property's value, propertyZone finds the zone for its TZID, and
 * toInstant converts the pair. The only state kept between calls is the address list that
 * UserAddressSource fills on first use.
 */
#include "platform/ics/ical_mapping.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string_view>

#include "base/unicode_text.h"

namespace qh::ical {
namespace {

// An empty string still gives a value, so an absent property stays distinct from a blank one.
std::optional<std::string> text(const char* value) {
  if (!value) return std::nullopt;
  return unicode::validUtf8(value);
}

// A missing CUTYPE means a person, which is iCalendar's default; one that is present but not
// listed here gives unknown.
ParticipantKind kindOf(icalproperty* p) {
  icalparameter* cutype = icalproperty_get_first_parameter(p, ICAL_CUTYPE_PARAMETER);
  if (!cutype) return ParticipantKind::person;
  switch (icalparameter_get_cutype(cutype)) {
    case ICAL_CUTYPE_INDIVIDUAL:
      return ParticipantKind::person;
    case ICAL_CUTYPE_ROOM:
      return ParticipantKind::room;
    case ICAL_CUTYPE_RESOURCE:
      return ParticipantKind::resource;
    case ICAL_CUTYPE_GROUP:
      return ParticipantKind::group;
    default:
      return ParticipantKind::unknown;
  }
}

// A missing PARTSTAT stays nullopt instead of becoming needsAction, and so does a value without a
// case here, such as DELEGATED.
std::optional<ResponseStatus> statusOf(icalproperty* p) {
  icalparameter* partstat = icalproperty_get_first_parameter(p, ICAL_PARTSTAT_PARAMETER);
  if (!partstat) return std::nullopt;
  switch (icalparameter_get_partstat(partstat)) {
    case ICAL_PARTSTAT_NEEDSACTION:
      return ResponseStatus::needsAction;
    case ICAL_PARTSTAT_ACCEPTED:
      return ResponseStatus::accepted;
    case ICAL_PARTSTAT_DECLINED:
      return ResponseStatus::declined;
    case ICAL_PARTSTAT_TENTATIVE:
      return ResponseStatus::tentative;
    default:
      return std::nullopt;
  }
}

RawParticipant participant(icalproperty* p, const char* address, const UserAddresses& user) {
  RawParticipant out;
  if (icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER)) {
    out.name = text(icalparameter_get_cn(cn));
  }
  out.url = text(address);
  out.kind = kindOf(p);
  out.status = statusOf(p);
  if (icalparameter* role = icalproperty_get_first_parameter(p, ICAL_ROLE_PARAMETER)) {
    out.isChair = icalparameter_get_role(role) == ICAL_ROLE_CHAIR;
  }
  // Needs out.url to be set already, and may set off the costly address lookup.
  out.isCurrentUser = user.contains(out.url);
  return out;
}

icalcomponent* rootOf(icalcomponent* component) {
  while (icalcomponent* parent = icalcomponent_get_parent(component)) component = parent;
  return component;
}

// Letters and digits only, lower case: "Pacific Standard Time" and "\"Pacific Standard Time.\""
// compare equal.
std::string zoneKey(std::string_view tzid) {
  std::string key;
  for (char c : tzid) {
    // The cast matters for UTF-8 bytes above 127: as a negative char they would be undefined
    // behaviour in isalnum.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return key;
}

// The TZID without surrounding blanks, quotes and other punctuation.
std::string_view trimmedZoneName(std::string_view tzid) {
  auto stray = [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); };
  while (!tzid.empty() && stray(tzid.front())) tzid.remove_prefix(1);
  while (!tzid.empty() && stray(tzid.back())) tzid.remove_suffix(1);
  return tzid;
}

// A VTIMEZONE of the calendar whose TZID differs from `tzid` only in punctuation or case.
icaltimezone* similarCalendarZone(icalcomponent* root, std::string_view tzid) {
  std::string key = zoneKey(tzid);
  // Without this, two TZIDs made only of punctuation would both have an empty key and match each
  // other.
  if (key.empty()) return nullptr;
  // An iterator of its own: the caller may be walking the calendar's components itself.
  for (icalcompiter it = icalcomponent_begin_component(root, ICAL_VTIMEZONE_COMPONENT);
       icalcomponent* c = icalcompiter_deref(&it); icalcompiter_next(&it)) {
    icalproperty* p = icalcomponent_get_first_property(c, ICAL_TZID_PROPERTY);
    const char* name = p ? icalproperty_get_tzid(p) : nullptr;
    // Looked up under the calendar's own spelling, since the exact lookup with the caller's
    // spelling has found nothing.
    if (name && zoneKey(name) == key) return icalcomponent_get_timezone(root, name);
  }
  return nullptr;
}

// The IANA zone that a Windows zone name ("Pacific Standard Time") stands for, through the
// CLDR Windows-zone table that ICU carries.
icaltimezone* windowsZone(std::string_view tzid) {
  std::string_view name = trimmedZoneName(tzid);
  // The length limit also keeps the size within the int32_t that ICU takes.
  if (name.empty() || name.size() > 128) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString iana;
  // A null region asks for the zone's worldwide default: "Pacific Standard Time" gives
  // America/Los_Angeles.
  icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                       name.data(), static_cast<int32_t>(name.size()))),
                                   nullptr, iana, status);
  // An unknown name leaves the result empty without a failing status, so both are checked.
  if (U_FAILURE(status) || iana.isEmpty()) return nullptr;
  std::string id;
  iana.toUTF8String(id);
  return icaltimezone_get_builtin_timezone(id.c_str());
}

}  // namespace

// Concurrent first callers wait for the one lookup; the list does not change afterwards, so the
// reference can be read without a lock. If the lookup throws, the next call tries again.
const std::vector<std::string>& UserAddressSource::addresses() {
  std::call_once(once_, [this] {
    if (lookup_) addresses_ = lookup_();
  });
  return addresses_;
}

bool UserAddresses::contains(const std::optional<std::string>& url) const {
  if (addresses.empty() && !more) return false;
  auto email = emailFromParticipantURL(url);
  if (!email) return false;
  auto named = [&](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& address) {
      // Only the listed address is lower-cased; the email is compared just as
      // emailFromParticipantURL returned it.
      return address == *email || unicode::lowercased(address) == *email;
    });
  };
  // The addresses at hand come first, so the lookup behind `more` runs only when none of them
  // matches.
  return named(addresses) || (more && named(more->addresses()));
}

bool isRecurring(icalcomponent* event) {
  return icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY) ||
         icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY) ||
         icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY);
}

RawEvent eventFields(icalcomponent* event, const UserAddresses& user) {
  RawEvent out;
  out.id = text(icalcomponent_get_uid(event)).value_or("");
  out.isRecurring = isRecurring(event);
  out.title = text(icalcomponent_get_summary(event));
  out.location = text(icalcomponent_get_location(event));
  if (icalproperty* url = icalcomponent_get_first_property(event, ICAL_URL_PROPERTY)) {
    out.url = text(icalproperty_get_url(url));
  }
  out.notes = text(icalcomponent_get_description(event));
  out.isCancelled = icalcomponent_get_status(event) == ICAL_STATUS_CANCELLED;
  if (icalproperty* organizer = icalcomponent_get_first_property(event, ICAL_ORGANIZER_PROPERTY)) {
    out.organizer = participant(organizer, icalproperty_get_organizer(organizer), user);
  }
  // A negative count is raised to 0 before the cast, which would otherwise make it a huge size.
  out.attendees.reserve(
      std::min<size_t>(static_cast<size_t>(std::max(
                           0, icalcomponent_count_properties(event, ICAL_ATTENDEE_PROPERTY))),
                       calendarMaxAttendees));
  // The walk's position is stored in the event itself, so nothing in this loop may start another
  // property walk on it, as isRecurring would. Attendees beyond the limit are dropped.
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY);
       p && out.attendees.size() < calendarMaxAttendees;
       p = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY)) {
    out.attendees.push_back(participant(p, icalproperty_get_attendee(p), user));
  }
  return out;
}

// Dates are tested first and UTC before `zone`, so a zone passed along with either is ignored.
Instant toInstant(const icaltimetype& time, const icaltimezone* zone) {
  using namespace std::chrono;
  time_t seconds;
  if (time.is_date || (!zone && !icaltime_is_utc(time))) {
    // A date is the day from local midnight; a floating time is local wall time.
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0: 16 April 2025 becomes 125, 3, 16.
    tm.tm_year = time.year - 1900;
    tm.tm_mon = time.month - 1;
    tm.tm_mday = time.day;
    if (!time.is_date) {
      tm.tm_hour = time.hour;
      tm.tm_min = time.minute;
      tm.tm_sec = time.second;
    }
    // Lets mktime decide whether daylight saving applies on that day; 0 would put summer times off
    // by the shift.
    tm.tm_isdst = -1;
    seconds = std::mktime(&tm);
  } else if (icaltime_is_utc(time)) {
    seconds = icaltime_as_timet_with_zone(time, icaltimezone_get_utc_timezone());
  } else {
    seconds = icaltime_as_timet_with_zone(time, const_cast<icaltimezone*>(zone));
  }
  // Years 1 to 9999, as the format allows: a far larger year would not fit an Instant.
  seconds = std::clamp<time_t>(seconds, -62135596800, 253402300799);
  // The upper bound is about 2.5e17 microseconds, which a 64-bit count holds easily.
  return Instant(duration_cast<microseconds>(std::chrono::seconds(seconds)));
}

// Goes from exact to looser matches, so a calendar's own definition wins over a built-in zone of
// the same name. The caller must not free the result: it belongs to the calendar, and goes with
// it, or to libical.
icaltimezone* propertyZone(icalproperty* property, icalcomponent* component) {
  icalparameter* tzidParam = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
  if (!tzidParam) return nullptr;
  const char* tzid = icalparameter_get_tzid(tzidParam);
  if (!tzid || !*tzid) return nullptr;
  icalcomponent* root = rootOf(component);
  if (icaltimezone* zone = icalcomponent_get_timezone(root, tzid)) return zone;
  if (icaltimezone* zone = icaltimezone_get_builtin_timezone(tzid)) return zone;
  if (icaltimezone* zone = icaltimezone_get_builtin_timezone_from_tzid(tzid)) return zone;
  if (icaltimezone* zone = similarCalendarZone(root, tzid)) return zone;
  return windowsZone(tzid);
}

std::optional<Instant> propertyInstant(icalproperty* property, icalcomponent* component,
                                       icaltimetype* rawTime) {
  if (!property) return std::nullopt;
  icalvalue* value = icalproperty_get_value(property);
  if (!value) return std::nullopt;
  icaltimetype time;
  switch (icalvalue_isa(value)) {
    case ICAL_DATETIME_VALUE:
      time = icalvalue_get_datetime(value);
      break;
    case ICAL_DATE_VALUE:
      time = icalvalue_get_date(value);
      time.is_date = 1;
      break;
    default:
      // Other types, such as an RDATE period, hold no single time and are left to the caller.
      return std::nullopt;
  }
  // Checked before converting, because mktime would quietly turn out-of-range fields into some
  // other date.
  if (icaltime_is_null_time(time) || !icaltime_is_valid_time(time)) return std::nullopt;
  // Written only on success; after nullopt the caller's variable is unchanged.
  if (rawTime) *rawTime = time;
  return toInstant(time, time.is_date ? nullptr : propertyZone(property, component));
}

}  // namespace qh::ical
