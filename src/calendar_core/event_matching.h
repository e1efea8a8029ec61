// Turning the calendar's events into the ordered meetings the host is told about.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar_core/meeting_link.h"
#include "calendar_core/time_window.h"

namespace qh {

enum class ParticipantKind { person, room, resource, group, unknown };
enum class ResponseStatus { accepted, declined, tentative, needsAction };

// "accepted", "declined", "tentative", "needs-action".
std::string_view toString(ResponseStatus status);

struct RawParticipant {
  std::optional<std::string> name;
  std::optional<std::string> url;  // often "mailto:..."
  ParticipantKind kind = ParticipantKind::person;
  std::optional<ResponseStatus> status;
  bool isCurrentUser = false;
  bool isChair = false;
};

struct RawEvent {
  std::string id;
  bool isRecurring = false;
  std::optional<std::string> title;
  Instant start;
  Instant end;
  bool allDay = false;
  std::optional<std::string> location;
  std::optional<std::string> url;
  std::optional<std::string> notes;
  bool isCancelled = false;
  std::optional<RawParticipant> organizer;
  std::vector<RawParticipant> attendees;
};

struct Attendee {
  std::optional<std::string> email;  // lower case
  std::optional<std::string> name;   // cleaned
  bool isOrganizer = false;
  bool isSelf = false;
  std::optional<ResponseStatus> responseStatus;
  friend bool operator==(const Attendee&, const Attendee&) = default;
};

struct CalendarMatch {
  std::string eventId;
  std::string title;
  std::string start;
  std::string end;
  bool allDay = false;
  std::vector<Attendee> attendees;
  std::optional<std::string> location;
  std::optional<std::string> meetingLink;
  std::string source;
  Platform platformGuess = Platform::unknown;
  double overlapRatio = 0;
};

// The events a run matches: sorted by start (equal starts keep the store's order), then cut to
// the first calendarMaxItems.
void keepEarliestEvents(std::vector<RawEvent>& events);

// The matches of the first calendarMaxItems events: timed before all-day, then by overlap
// (higher first), distance of the start from the window's start, and input order.
// `source` is the store's tag ("eds" or "ics").
std::vector<CalendarMatch> buildMatches(const std::vector<RawEvent>& events,
                                        const TimeWindow& window, std::string_view source);

// Nothing for a cancelled event or one that does not overlap the window.
std::optional<CalendarMatch> toMatch(const RawEvent& event, const TimeWindow& window,
                                     std::string_view source);

// Organizer first, rooms and resources left out, the same person merged, at most 100.
std::vector<Attendee> attendees(const std::vector<RawParticipant>& participants,
                                const std::optional<RawParticipant>& organizer);

// Control, zero-width, direction and byte-order characters become blanks; whitespace runs
// collapse to one blank; no whitespace at either end.
std::string cleanText(std::string_view text);
// The first `limit` characters, without trailing whitespace, when the text is longer.
std::string truncateChars(std::string_view text, size_t limit);
// The lower-cased e-mail address of a participant's address ("mailto:..." or a bare address).
std::optional<std::string> emailFromParticipantURL(const std::optional<std::string>& url);

}  // namespace qh
