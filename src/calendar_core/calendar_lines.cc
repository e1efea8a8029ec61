/*
 * Turns calendar results and failures into JSON lines. An event list can be built in two ways: as
 * a JSON object tree, or written straight into a string without the tree. Both routes must keep
 * the same member names, order and rules for leaving out absent values, so a change to one belongs
 * in the other too. The direct route gives up with an empty optional when an overlap ratio is not
 * finite.
 */
#include "calendar_core/calendar_lines.h"

#include <cmath>

#include "base/unicode_text.h"

namespace qh {
namespace {

// Appends `text` as a JSON string exactly as nlohmann's compact dump writes it (UTF-8 kept,
// invalid bytes replaced).
void appendString(std::string& out, std::string_view text) {
  // This test has to come first, because the loop below copies every byte from 0x80 up without
  // looking at it.
  if (!unicode::isValidUtf8(text)) {
    // The replacement rules are nlohmann's own; this is rare enough to let it do the work.
    out += nlohmann::ordered_json(std::string(text))
               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Unescaped runs are copied in one piece. For `a"b` the quote at index 1 flushes "a", sets
  // `plain` to 2 and adds the escape; the append after the loop then copies "b".
  size_t plain = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;  // bytes of multi-byte sequences too
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

// `key` is copied as it stands, so it must already hold its quotes, its colon and any leading
// comma or brace. Only `text` is escaped.
void appendMember(std::string& out, std::string_view key, std::string_view text) {
  out += key;
  appendString(out, text);
}

void appendBool(std::string& out, std::string_view key, bool value) {
  out += key;
  out += value ? "true" : "false";
}

}  // namespace

// The views point at string literals and stay valid for the whole run. The return after the switch
// serves a value outside the enumerators.
std::string_view toString(CalendarUnavailableReason reason) {
  switch (reason) {
    case CalendarUnavailableReason::accessDenied:
      return "access-denied";
    case CalendarUnavailableReason::writeOnlyAccess:
      return "write-only-access";
    case CalendarUnavailableReason::notDetermined:
      return "not-determined";
    case CalendarUnavailableReason::timeout:
      return "timeout";
    case CalendarUnavailableReason::noCalendars:
      return "no-calendars";
  }
  return "no-calendars";
}

std::string_view message(CalendarUnavailableReason reason) {
  switch (reason) {
    case CalendarUnavailableReason::accessDenied:
      return "calendar access was denied by the calendar service";
    case CalendarUnavailableReason::writeOnlyAccess:
      return "only add-events access was granted; reading events needs full calendar access";
    case CalendarUnavailableReason::notDetermined:
      return "calendar access has not been granted yet";
    case CalendarUnavailableReason::timeout:
      return "the calendar service did not answer in time";
    case CalendarUnavailableReason::noCalendars:
      return "no calendars are set up in the desktop calendar";
  }
  return "";
}

// The exit code is 1 whatever the reason; callers that need to tell reasons apart must use the
// text from toString.
int exitCode(CalendarUnavailableReason) { return 1; }

// Absent optional values are left out, not written as null, so a reader must test for the key. The
// two flags are present in every attendee.
nlohmann::ordered_json toJson(const Attendee& attendee) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The members' vector would otherwise grow by copying its const keys.
  j.get_ref<nlohmann::ordered_json::object_t&>().reserve(5);
  if (attendee.email) j["email"] = *attendee.email;
  if (attendee.name) j["name"] = *attendee.name;
  j["isOrganizer"] = attendee.isOrganizer;
  j["isSelf"] = attendee.isSelf;
  if (attendee.responseStatus) j["responseStatus"] = toString(*attendee.responseStatus);
  return j;
}

nlohmann::ordered_json toJson(const CalendarMatch& match) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Room for the nine members that are always set plus `location` and `meetingLink`.
  j.get_ref<nlohmann::ordered_json::object_t&>().reserve(11);
  j["eventId"] = match.eventId;
  j["title"] = match.title;
  j["start"] = match.start;
  j["end"] = match.end;
  j["allDay"] = match.allDay;
  nlohmann::ordered_json people = nlohmann::ordered_json::array();
  people.get_ref<nlohmann::ordered_json::array_t&>().reserve(match.attendees.size());
  for (const Attendee& a : match.attendees) people.push_back(toJson(a));
  // Moved, since copying would duplicate the whole attendee tree.
  j["attendees"] = std::move(people);
  if (match.location) j["location"] = *match.location;
  if (match.meetingLink) j["meetingLink"] = *match.meetingLink;
  j["source"] = match.source;
  j["platformGuess"] = toString(match.platformGuess);
  j["overlapRatio"] = match.overlapRatio;
  return j;
}

// The tree form of the line. Members keep their insertion order in ordered_json, so the order of
// these assignments is the order in the output. An empty `events` still gives an "events" array.
nlohmann::ordered_json calendarEventsLine(const TimeWindow& window,
                                          const std::vector<CalendarMatch>& events,
                                          std::string_view source) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = "calendar-events";
  j["source"] = source;
  j["from"] = isoString(window.start);
  j["to"] = isoString(window.end);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  list.get_ref<nlohmann::ordered_json::array_t&>().reserve(events.size());
  for (const CalendarMatch& m : events) list.push_back(toJson(m));
  j["events"] = std::move(list);
  return j;
}

// Writes the text that calendarEventsLine would give when dumped compactly, without building the
// tree. Literal fragments carry the punctuation, so adding, removing or reordering a member means
// checking the commas around it.
std::optional<std::string> encodeCalendarEventsLine(const TimeWindow& window,
                                                    const std::vector<CalendarMatch>& events,
                                                    std::string_view source) {
  std::string out;
  size_t people = 0;
  for (const CalendarMatch& m : events) people += m.attendees.size();
  // An estimate to avoid regrowth, not a limit: two events with three attendees between them
  // reserve 256 + 1024 + 336 = 1616 bytes, and longer texts still fit because the string grows.
  out.reserve(256 + events.size() * 512 + people * 112);
  out += R"({"type":"calendar-events")";
  appendMember(out, R"(,"source":)", source);
  appendMember(out, R"(,"from":)", isoString(window.start));
  appendMember(out, R"(,"to":)", isoString(window.end));
  out += R"(,"events":[)";
  std::string ratio;
  for (size_t i = 0; i < events.size(); ++i) {
    const CalendarMatch& m = events[i];
    // The emitter drops an event holding a non-finite number whole.
    if (!std::isfinite(m.overlapRatio)) return std::nullopt;
    if (i) out += ',';
    appendMember(out, R"({"eventId":)", m.eventId);
    appendMember(out, R"(,"title":)", m.title);
    appendMember(out, R"(,"start":)", m.start);
    appendMember(out, R"(,"end":)", m.end);
    appendBool(out, R"(,"allDay":)", m.allDay);
    out += R"(,"attendees":[)";
    for (size_t k = 0; k < m.attendees.size(); ++k) {
      const Attendee& a = m.attendees[k];
      out += k ? ",{" : "{";
      // The first member opens without a comma: "email" and "name" may both be absent.
      bool first = true;
      if (a.email) {
        appendMember(out, R"("email":)", *a.email);
        first = false;
      }
      if (a.name) {
        // With an email before it the name needs a comma; without one it opens the object.
        appendMember(out, first ? R"("name":)" : R"(,"name":)", *a.name);
        first = false;
      }
      // This member is written for every attendee, so all that follow it can start with a comma,
      // whichever optional ones came before.
      appendBool(out, first ? R"("isOrganizer":)" : R"(,"isOrganizer":)", a.isOrganizer);
      appendBool(out, R"(,"isSelf":)", a.isSelf);
      if (a.responseStatus) {
        appendMember(out, R"(,"responseStatus":)", toString(*a.responseStatus));
      }
      out += '}';
    }
    out += ']';
    if (m.location) appendMember(out, R"(,"location":)", *m.location);
    if (m.meetingLink) appendMember(out, R"(,"meetingLink":)", *m.meetingLink);
    appendMember(out, R"(,"source":)", m.source);
    appendMember(out, R"(,"platformGuess":)", toString(m.platformGuess));
    // Numbers in nlohmann's shortest round-trip form.
    ratio = nlohmann::ordered_json(m.overlapRatio).dump();
    out += R"(,"overlapRatio":)";
    out += ratio;
    out += '}';
  }
  // Closes the events array and then the outer object; no line break is added.
  out += "]}";
  return out;
}

// All reasons share one `code`; `reason` is the stable word to branch on and `message` the text
// for people. The line is marked fatal for each of them, including a timeout.
nlohmann::ordered_json calendarUnavailableLine(CalendarUnavailableReason reason) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = "error";
  j["code"] = "calendar-unavailable";
  j["reason"] = toString(reason);
  j["message"] = message(reason);
  j["fatal"] = true;
  return j;
}

}  // namespace qh
