/*
 * Turns raw calendar events into a ranked list of meetings that overlap a time window.
 * buildMatches runs toMatch on the first calendarMaxItems events, drops those that give nothing
 * and sorts the rest. toMatch cleans the texts, hands url, location and notes to the link search
 * and has attendees merge the people. keepEarliestEvents is a separate step: buildMatches takes
 * its input in the order given, so its cut keeps the earliest events only if the list was sorted
 * before. No state is kept between calls.
 */
#include "calendar_core/event_matching.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <unordered_map>

#include "base/unicode_text.h"

namespace qh {
namespace {

// Two names can look alike on screen and differ only in these characters, so cleanText has to
// remove them before names are compared.
bool isInvisibleFormatting(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Strict decoding for addresses: any malformed escape or non-UTF-8 result keeps the text as is.
std::string decodeEscapesStrict(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both hex digits must exist. In "a%4" the test 1 + 2 >= 3 holds, so the input comes back
    // whole and what was decoded so far is dropped.
    if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) {
      return std::string(text);
    }
    // "%40" gives 4 * 16 + 0 = 64, the '@'. Adding 2 to i, plus the loop's own step, passes all
    // three characters.
    out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
    i += 2;
  }
  return unicode::isValidUtf8(out) ? out : std::string(text);
}

// A name made only of blanks or invisible marks counts as no name, so callers need to test just
// the optional.
std::optional<std::string> cleanedName(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string cleaned = cleanText(*name);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

// Two missing names do not match: people without a name must not be taken for one another.
bool sameName(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && !a->empty() && !b->empty() && unicode::equalIgnoringCase(*a, *b);
}

}  // namespace

std::string_view toString(ResponseStatus status) {
  switch (status) {
    case ResponseStatus::accepted:
      return "accepted";
    case ResponseStatus::declined:
      return "declined";
    case ResponseStatus::tentative:
      return "tentative";
    case ResponseStatus::needsAction:
      return "needs-action";
  }
  // Reached only by a value outside the enumerators.
  return "needs-action";
}

namespace {

// Printable ASCII with single inner blanks: cleaning would give it back unchanged.
bool isCleanAscii(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() == ' ' || text.back() == ' ') return false;
  char previous = 0;
  for (char c : text) {
    // A byte of 0x80 or more fails here whether char is signed (negative, so below 0x20) or
    // unsigned (above 0x7E).
    if (c < 0x20 || c > 0x7E || (c == ' ' && previous == ' ')) return false;
    previous = c;
  }
  return true;
}

}  // namespace

std::string cleanText(std::string_view text) {
  if (isCleanAscii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool pendingBlank = false;
  for (size_t i = 0; i < text.size();) {
    char32_t c = unicode::nextCodePoint(text, i);
    bool blank =
        c < 0x80 ? (c <= 0x20 || c == 0x7F)
                 : (unicode::isControl(c) || isInvisibleFormatting(c) || unicode::isWhiteSpace(c));
    if (blank) {
      // Blanks before the first kept character leave this false, and a blank is written only once
      // another character follows, so neither end gets one. " a  b " becomes "a b".
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out += ' ';
    pendingBlank = false;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      unicode::appendUtf8(out, c);
    }
  }
  return out;
}

std::string truncateChars(std::string_view text, size_t limit) {
  if (unicode::characterCount(text) <= limit) return std::string(text);
  std::string_view kept = unicode::characterPrefix(text, limit);
  // The cut may fall right after a blank: "ab cd" with limit 3 keeps "ab " and then loses the
  // blank, so the result can be shorter than the limit.
  while (!kept.empty()) {
    std::string_view last = unicode::lastCharacter(kept);
    if (!unicode::isWhiteSpaceCharacter(last)) break;
    kept.remove_suffix(last.size());
  }
  return std::string(kept);
}

std::optional<std::string> emailFromParticipantURL(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  std::string_view trimmed = unicode::trimmedWhiteSpace(*url);
  if (trimmed.empty()) return std::nullopt;
  // Owns the decoded text that `text` and `address` may view, so it has to live until the return.
  std::string decoded;
  std::string_view text;
  static constexpr std::string_view kMailto = "mailto:";
  bool mailto = trimmed.size() >= kMailto.size() &&
                std::equal(kMailto.begin(), kMailto.end(), trimmed.begin(), [](char a, char b) {
                  return a == ((b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : b);
                });
  if (mailto) {
    std::string_view rest = trimmed.substr(7);
    // Cut before decoding, so that an escaped "%3F" stays part of the address. Without a '?' find
    // gives npos and substr keeps everything.
    rest = rest.substr(0, rest.find('?'));
    if (rest.find('%') == std::string_view::npos) {
      text = rest;
    } else {
      decoded = decodeEscapesStrict(rest);
      text = decoded;
    }
  } else if (trimmed.find("://") != std::string_view::npos) {
    // Another kind of URL is no address, even when it contains an '@'.
    return std::nullopt;
  } else {
    text = trimmed;
  }
  std::string_view address = unicode::trimmedWhiteSpace(text);
  // The '@' test comes first: once it passes, address is not empty, which front() and back()
  // require.
  if (address.find('@') == std::string_view::npos || address.front() == '/' ||
      address.find(' ') != std::string_view::npos || address.front() == '@' ||
      address.back() == '@') {
    return std::nullopt;
  }
  return unicode::lowercased(address);
}

std::vector<Attendee> attendees(const std::vector<RawParticipant>& participants,
                                const std::optional<RawParticipant>& organizer) {
  struct Entry {
    const RawParticipant* participant;
    bool isChair;
    std::optional<std::string> email;
    std::optional<std::string> name;
  };
  std::optional<std::string> organizerEmail =
      organizer ? emailFromParticipantURL(organizer->url) : std::nullopt;
  std::optional<std::string> organizerName =
      organizer ? cleanedName(organizer->name) : std::nullopt;

  // Each address and name is derived once: events carry up to a hundred people.
  std::vector<Entry> list;
  // One extra place, for the organizer that may be put in front below.
  list.reserve(std::min(participants.size(), calendarMaxAttendees) + 1);
  // The limit counts the input as it comes, before rooms and resources are skipped.
  for (size_t i = 0; i < participants.size() && i < calendarMaxAttendees; ++i) {
    const RawParticipant& p = participants[i];
    list.push_back(Entry{&p, p.isChair, emailFromParticipantURL(p.url), cleanedName(p.name)});
  }
  if (organizer) {
    bool inList = std::any_of(list.begin(), list.end(), [&](const Entry& e) {
      // When both sides have an e-mail it alone decides, so two people who share a name stay
      // apart.
      if (e.email && organizerEmail) return *e.email == *organizerEmail;
      return sameName(e.name, organizerName);
    });
    // A full list takes no organizer, which keeps the limit.
    if (!inList && list.size() < calendarMaxAttendees) {
      list.insert(list.begin(), Entry{&*organizer, true, organizerEmail, organizerName});
    }
  }

  // Merged through views of the entries' texts; they move into the result only at the end.
  struct Merged {
    Entry* entry;
    bool isOrganizer;
    bool isSelf;
    std::optional<ResponseStatus> status;
  };
  std::vector<Merged> merged;
  merged.reserve(list.size());
  // Where each e-mail and each e-mail-less name already stands in `merged`.
  std::unordered_map<std::string_view, size_t> byEmail, byName;
  // The keys view strings stored inside `list`, so from here on `list` must not grow, and its
  // texts must not change before the last lookup.
  byEmail.reserve(list.size());
  for (Entry& entry : list) {
    const RawParticipant& p = *entry.participant;
    if (p.kind == ParticipantKind::room || p.kind == ParticipantKind::resource) continue;
    const std::optional<std::string>& email = entry.email;
    const std::optional<std::string>& name = entry.name;
    if (!email && !name) continue;
    bool isOrganizer = entry.isChair;
    if (!isOrganizer) {
      // An organizer with an e-mail is recognised by that alone; names are compared only when the
      // organizer has none.
      isOrganizer =
          organizerEmail ? (email && *email == *organizerEmail) : sameName(name, organizerName);
    }
    Merged* same = nullptr;
    // An entry with an e-mail is looked up by e-mail only, so it does not merge with a name-only
    // entry of the same name. The name lookup is exact, letter case included.
    if (email) {
      if (auto it = byEmail.find(*email); it != byEmail.end()) same = &merged[it->second];
    } else if (auto it = byName.find(*name); it != byName.end()) {
      same = &merged[it->second];
    }
    if (same) {
      same->isOrganizer = same->isOrganizer || isOrganizer;
      same->isSelf = same->isSelf || p.isCurrentUser;
      // The first known status wins: someone listed first without one and then as accepted ends up
      // accepted. E-mail and name stay those of the first entry.
      if (!same->status) same->status = p.status;
    } else {
      // merged.size() is the index the new element is about to get, so the map entry must be made
      // before the push_back.
      if (email) {
        byEmail.emplace(*email, merged.size());
      } else {
        byName.emplace(*name, merged.size());
      }
      merged.push_back(Merged{&entry, isOrganizer, p.isCurrentUser, p.status});
    }
  }
  std::vector<Attendee> result;
  result.reserve(merged.size());
  for (Merged& m : merged) {
    result.push_back(Attendee{std::move(m.entry->email), std::move(m.entry->name), m.isOrganizer,
                              m.isSelf, m.status});
  }
  return result;
}

std::optional<CalendarMatch> toMatch(const RawEvent& event, const TimeWindow& window,
                                     std::string_view source) {
  if (event.isCancelled) return std::nullopt;
  double ratio = overlapRatio(window, event.start, event.end);
  if (ratio == 0) return std::nullopt;

  std::optional<std::string> location;
  if (event.location) {
    std::string cleaned = cleanText(*event.location);
    if (!cleaned.empty()) location = std::move(cleaned);
  }
  // The order matters: findMeetingLink keeps the earlier of two equally ranked links, so url goes
  // before location and location before notes. One view points into the local `location`, which
  // may be moved away only after the search.
  std::vector<std::string_view> linkTexts;
  if (event.url) linkTexts.push_back(*event.url);
  if (location) linkTexts.push_back(*location);
  if (event.notes) {
    std::string_view notes = *event.notes;
    // A text of at most that many bytes has at most that many characters.
    if (notes.size() > calendarMaxNotesScanChars) {
      notes = unicode::characterPrefix(notes, calendarMaxNotesScanChars);
    }
    linkTexts.push_back(notes);
  }

  CalendarMatch match;
  match.meetingLink = findMeetingLink(linkTexts);
  match.platformGuess = platformFromLink(match.meetingLink);
  // The wording of the location is a fallback and does not override a platform found from the
  // link.
  if (match.platformGuess == Platform::unknown && location) {
    match.platformGuess = platformFromText(*location);
  }
  // The start is added so that occurrences sharing one id get different event ids.
  match.eventId = event.isRecurring ? event.id + "@" + isoString(event.start) : event.id;
  // Cleaned before it is cut, so collapsed blanks do not use up the 300 characters.
  match.title = event.title ? truncateChars(cleanText(*event.title), 300) : std::string();
  match.start = isoString(event.start);
  match.end = isoString(event.end);
  match.allDay = event.allDay;
  match.attendees = attendees(event.attendees, event.organizer);
  match.location = std::move(location);
  match.source = std::string(source);
  match.overlapRatio = ratio;
  return match;
}

void keepEarliestEvents(std::vector<RawEvent>& events) {
  auto earlier = [](const RawEvent& a, const RawEvent& b) { return a.start < b.start; };
  // The stores hand them over sorted already; a stable sort would still move every event.
  if (!std::is_sorted(events.begin(), events.end(), earlier)) {
    std::stable_sort(events.begin(), events.end(), earlier);
  }
  // Only after sorting does cutting the tail drop the latest starts.
  if (events.size() > calendarMaxItems) events.resize(calendarMaxItems);
}

std::vector<CalendarMatch> buildMatches(const std::vector<RawEvent>& events,
                                        const TimeWindow& window, std::string_view source) {
  struct Keyed {
    CalendarMatch match;
    long long distance;
    size_t position;
  };
  std::vector<Keyed> keyed;
  size_t count = std::min(events.size(), calendarMaxItems);
  for (size_t i = 0; i < count; ++i) {
    auto match = toMatch(events[i], window, source);
    if (!match) continue;
    // The sign is removed, so starts 90 s before and 90 s after the window's start are equally
    // far. Whole seconds are compared: 90.2 s and 90.7 s both count as 90 and fall through to the
    // position.
    auto apart = events[i].start - window.start;
    long long distance =
        std::chrono::floor<std::chrono::seconds>(apart < apart.zero() ? -apart : apart).count();
    // The size is read before the element is added, so positions run 0, 1, 2 over the kept
    // matches.
    keyed.push_back(Keyed{std::move(*match), distance, keyed.size()});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Where the flags differ, a goes first exactly when it is the timed one.
    if (a.match.allDay != b.match.allDay) return !a.match.allDay;
    if (a.match.overlapRatio != b.match.overlapRatio) {
      return a.match.overlapRatio > b.match.overlapRatio;
    }
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.position < b.position;
  });
  std::vector<CalendarMatch> out;
  out.reserve(keyed.size());
  for (Keyed& k : keyed) out.push_back(std::move(k.match));
  return out;
}

}  // namespace qh
