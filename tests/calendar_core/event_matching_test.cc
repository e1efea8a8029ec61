/*
 * Turns raw calendar events into cleaned, ranked matches for a time window. Text is stripped of
 * invisible characters and cut by visible characters, participants are reduced to a merged
 * attendee list, and toMatch combines these with a meeting link, a platform guess and an overlap
 * ratio, or returns nothing when the event does not count. buildMatches applies that to a list and
 * sorts the result. Input caps are taken before filtering or sorting, so the order of the input
 * decides what survives.
 */
#include "calendar_core/event_matching.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

Instant at(const char* text) { return parseISODate(text).value(); }

// One hour long, so minutes of overlap convert directly to ratios: 30 minutes is 0.5.
const TimeWindow kWindow{at("2025-03-04T09:00:00Z"), at("2025-03-04T10:00:00Z")};

// The id doubles as the title. Start and end are not checked against each other, which lets a test
// build a reversed event.
RawEvent event(const char* id, const char* start, const char* end) {
  RawEvent e;
  e.id = id;
  e.title = id;
  e.start = at(start);
  e.end = at(end);
  return e;
}

RawParticipant person(std::optional<std::string> name, std::optional<std::string> url) {
  RawParticipant p;
  p.name = std::move(name);
  p.url = std::move(url);
  return p;
}

// Invisible characters act as blanks, not as nothing: a zero-width space between a and b leaves "a
// b". Runs of blanks then shrink to one space, and those at the ends go.
TEST(CleanText, BlanksInvisiblesAndCollapsesWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Weekly\tsync\n\xE2\x80\x8F"
       "call",
       "Weekly sync call"},                         // RLM between words
      {"  a \xE2\x80\x83\xE3\x80\x80 b  ", "a b"},  // em space, ideographic space
      {"a\xE2\x80\x8B"
       "b",
       "a b"},                                   // zero-width space
      {"\xEF\xBB\xBFhi\x7F", "hi"},              // BOM, DEL
      {"x\xE2\x81\xA6y\xE2\x80\xAEz", "x y z"},  // isolate, override
      {"\r\n\t ", ""},
      // Plain ASCII: kept as is unless blanks stand doubled, at an end, or as DEL.
      {"Sync ~ Q3/Q4: [draft]", "Sync ~ Q3/Q4: [draft]"},
      {"a  b", "a b"},
      {" a", "a"},
      {"a ", "a"},
      {"a\x7F"
       "b",
       "a b"},
      {"caf\xC3\xA9 \xF0\x9F\x91\x8B", "caf\xC3\xA9 \xF0\x9F\x91\x8B"},
      {"bad\xFF"
       "byte",
       "bad\xEF\xBF\xBD"
       "byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanText(c.in), c.out) << c.in;
}

TEST(TruncateChars, CountsUserPerceivedCharacters) {
  std::string e = "e\xCC\x81";  // e + combining acute: one character
  // A flag is two code points and eight bytes, yet counts as one character, so a limit of 1 must
  // keep all eight bytes.
  std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  // In the second case the cut at 300 leaves 299 letters and one space, and that trailing space is
  // then removed, so the result is shorter than the limit.
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {std::string(300, 'a'), 300, std::string(300, 'a')},
      {std::string(299, 'a') + "  b", 300, std::string(299, 'a')},
      {e + e + e, 2, e + e},
      {flag + flag, 1, flag},
      {"ab", 5, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateChars(c.in, c.limit), c.out) << c.in;
}

TEST(EmailFromParticipantURL, MailtoAndBareAddresses) {
  // Escapes are decoded before the address is judged: %2B becomes a plus, while %20 becomes a
  // space and rules the address out. Escapes that are malformed or do not form UTF-8 stay as
  // written, though lower-cased, so %FF ends as %ff. Other schemes and plain paths give nothing
  // even when they contain an at sign.
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> email;
  } cases[] = {
      {"mailto:Ann@Example.com", "ann@example.com"},
      {"  MAILTO:BOB@EXAMPLE.COM?subject=Hi \n", "bob@example.com"},
      {"mailto:a%2Bb@example.com", "a+b@example.com"},
      {"mailto:a+b@example.com", "a+b@example.com"},
      {"mailto:first%20last@example.com", std::nullopt},
      {"mailto:a%zz@example.com", "a%zz@example.com"},
      {"mailto:a%FF@example.com", "a%ff@example.com"},
      {"carl@example.com", "carl@example.com"},
      {"/aabbcc/principal@x", std::nullopt},
      {"https://dir.example/u@x", std::nullopt},
      {"mailto:@example.com", std::nullopt},
      {"mailto:ann@", std::nullopt},
      {"mailto:", std::nullopt},
      {"no-at-sign", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(emailFromParticipantURL(c.url), c.email) << c.url.value_or("(none)");
  }
}

TEST(Attendees, OrganizerFirstRoomsOutDuplicatesMerged) {
  RawParticipant organizer = person("Olga Org", "mailto:olga@example.com");
  RawParticipant room = person("Room 1", "mailto:room1@example.com");
  room.kind = ParticipantKind::room;
  RawParticipant projector = person("Projector", std::nullopt);
  projector.kind = ParticipantKind::resource;
  RawParticipant ann = person("Ann", "mailto:ann@example.com");
  // Same address as ann in another case, so the two entries merge. The first name stays, while the
  // status and the current-user flag come from this later entry.
  RawParticipant annAgain = person("Ann L.", "mailto:ANN@example.com");
  annAgain.status = ResponseStatus::accepted;
  annAgain.isCurrentUser = true;
  RawParticipant team = person("Team", std::nullopt);
  team.kind = ParticipantKind::group;
  // A blank name and a URL without an address leave nothing to show, so this entry is dropped. The
  // group above has no address either but stays because it has a name.
  RawParticipant nobody = person("  ", "/principals/42");

  auto list = attendees({ann, room, projector, annAgain, team, nobody}, organizer);
  std::vector<Attendee> expected = {
      {"olga@example.com", "Olga Org", true, false, std::nullopt},
      {"ann@example.com", "Ann", false, true, ResponseStatus::accepted},
      {std::nullopt, "Team", false, false, std::nullopt},
  };
  EXPECT_EQ(list, expected);
}

TEST(Attendees, OrganizerAlreadyListedIsMarkedNotAdded) {
  RawParticipant organizer = person("Olga", "mailto:olga@example.com");
  RawParticipant olga = person("Olga Org", "mailto:OLGA@example.com");
  olga.status = ResponseStatus::tentative;
  // An organizer who is already listed keeps their place: Olga stays second and gains the flag.
  // One who is not listed is put in front.
  auto byEmail = attendees({person("Ann", "mailto:ann@example.com"), olga}, organizer);
  ASSERT_EQ(byEmail.size(), 2u);
  EXPECT_FALSE(byEmail[0].isOrganizer);
  EXPECT_TRUE(byEmail[1].isOrganizer);

  // Without e-mails on both sides the names decide, ignoring case.
  auto byName = attendees({person("OLGA", std::nullopt)}, person("olga", std::nullopt));
  ASSERT_EQ(byName.size(), 1u);
  EXPECT_TRUE(byName[0].isOrganizer);

  // Different e-mails never match, whatever the names.
  auto other = attendees({person("Olga", "mailto:o2@example.com")}, organizer);
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[0].email, "olga@example.com");
  EXPECT_FALSE(other[1].isOrganizer);
}

TEST(Attendees, CappedAtOneHundredAndOrganizerNotAddedThen) {
  std::vector<RawParticipant> many;
  for (int i = 0; i < 150; ++i) {
    many.push_back(person("P" + std::to_string(i), "mailto:p" + std::to_string(i) + "@x.org"));
  }
  // The room sits within the first hundred, which reveals the order of the steps: the list is cut
  // to 100 raw participants first, then the room is removed, leaving 99. Filtering first would
  // have let p100 in.
  many[3].kind = ParticipantKind::room;
  auto list = attendees(many, person("Boss", "mailto:boss@x.org"));
  EXPECT_EQ(list.size(), 99u);
  EXPECT_EQ(list.front().email, "p0@x.org");
  EXPECT_EQ(list.back().email, "p99@x.org");

  // Below the cap the organizer is added again. The room is still among these 99 entries, so 98
  // people remain before that.
  many.resize(99);
  list = attendees(many, person("Boss", "mailto:boss@x.org"));
  EXPECT_EQ(list.size(), 99u);  // 98 people and the organizer in front
  EXPECT_EQ(list.front().email, "boss@x.org");
}

TEST(ToMatch, DropsCancelledAndNonOverlapping) {
  RawEvent cancelled = event("c", "2025-03-04T09:00:00Z", "2025-03-04T09:30:00Z");
  cancelled.isCancelled = true;
  EXPECT_FALSE(toMatch(cancelled, kWindow, "ics"));
  // Touching is not overlapping: an event that ends exactly at the window's start, or begins
  // exactly at its end, is left out. An event whose end precedes its start is left out as well.
  EXPECT_FALSE(toMatch(event("b", "2025-03-04T08:00:00Z", "2025-03-04T09:00:00Z"), kWindow, "ics"));
  EXPECT_FALSE(toMatch(event("e", "2025-03-04T10:00:00Z", "2025-03-04T11:00:00Z"), kWindow, "ics"));
  EXPECT_FALSE(toMatch(event("r", "2025-03-04T09:30:00Z", "2025-03-04T09:10:00Z"), kWindow, "ics"));
  // A window of zero length still matches an event that is running at that moment, but not an
  // event that is itself of zero length.
  TimeWindow instant{kWindow.start, kWindow.start};
  EXPECT_FALSE(toMatch(event("z", "2025-03-04T09:00:00Z", "2025-03-04T09:00:00Z"), instant, "ics"));
  EXPECT_TRUE(toMatch(event("in", "2025-03-04T09:00:00Z", "2025-03-04T09:01:00Z"), instant, "ics"));
}

TEST(ToMatch, FillsIdTitleLinkAndGuess) {
  RawEvent e = event("series", "2025-03-04T09:00:00Z", "2025-03-04T09:30:00Z");
  // Occurrences of a series share one id, so a recurring event's id gets "@" and its start time
  // appended to tell them apart.
  e.isRecurring = true;
  e.title = "  Weekly\t sync " + std::string(400, 'x');
  e.location = " Microsoft\nTeams Meeting ";
  e.notes = "Agenda";
  auto m = toMatch(e, kWindow, "eds");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->eventId, "series@2025-03-04T09:00:00.000Z");
  // The cleaned prefix "Weekly sync " has 12 characters, so 288 more fill the limit of 300.
  EXPECT_EQ(m->title, "Weekly sync " + std::string(288, 'x'));
  EXPECT_EQ(m->location, "Microsoft Teams Meeting");
  EXPECT_EQ(m->meetingLink, std::nullopt);
  // With no link found, the guess comes from the cleaned location text.
  EXPECT_EQ(m->platformGuess, Platform::teams);
  EXPECT_EQ(m->source, "eds");
  EXPECT_DOUBLE_EQ(m->overlapRatio, 0.5);

  RawEvent titled = event("t", "2025-03-04T09:00:00Z", "2025-03-04T10:00:00Z");
  // A service named in the title alone does not count towards the guess, which stays unknown.
  titled.title = "Zoom sync";
  titled.location = " \t ";
  m = toMatch(titled, kWindow, "ics");
  EXPECT_EQ(m->platformGuess, Platform::unknown);
  EXPECT_EQ(m->location, std::nullopt);
  titled.title = std::nullopt;
  EXPECT_EQ(toMatch(titled, kWindow, "ics")->title, "");
}

TEST(ToMatch, LinkFromUrlLocationThenNotesPrefix) {
  RawEvent e = event("n", "2025-03-04T09:00:00Z", "2025-03-04T10:00:00Z");
  // The link starts at offset 65531 and is not wholly inside the part of the notes that is
  // searched. In the next case it starts at 65001 and is found.
  e.notes = std::string(65530, 'a') + " https://zoom.us/j/1";
  EXPECT_EQ(toMatch(e, kWindow, "ics")->meetingLink, std::nullopt);
  e.notes = std::string(65000, 'a') + " https://zoom.us/j/1";
  EXPECT_EQ(toMatch(e, kWindow, "ics")->meetingLink, "https://zoom.us/j/1");
  EXPECT_EQ(toMatch(e, kWindow, "ics")->platformGuess, Platform::zoom);
  // From here each new field holds a join link too and overrides the previous one: location beats
  // notes, then url beats location. The location's bare link also gains a scheme.
  e.location = "meet.google.com/abc-defg-hij";
  EXPECT_EQ(toMatch(e, kWindow, "ics")->meetingLink, "https://meet.google.com/abc-defg-hij");
  e.url = "https://teams.live.com/meet/5";
  EXPECT_EQ(toMatch(e, kWindow, "ics")->meetingLink, "https://teams.live.com/meet/5");
}

// The all-day event covers the whole window but still goes last. Among the timed ones "full" has
// ratio 1 and leads; the rest tie at 0.5 and are ordered by how far their start lies from the
// window's start. That is 0 minutes for half-early and 30 for the other three, which keep their
// input order.
TEST(BuildMatches, TimedFirstThenOverlapDistanceAndInputOrder) {
  std::vector<RawEvent> events = {
      event("allday", "2025-03-04T00:00:00Z", "2025-03-05T00:00:00Z"),
      event("half-late", "2025-03-04T09:30:00Z", "2025-03-04T10:00:00Z"),
      event("half-early", "2025-03-04T09:00:00Z", "2025-03-04T09:30:00Z"),
      event("half-before", "2025-03-04T08:30:00Z", "2025-03-04T09:30:00Z"),
      event("full", "2025-03-04T08:00:00Z", "2025-03-04T11:00:00Z"),
      event("half-late-2", "2025-03-04T09:30:00Z", "2025-03-04T10:30:00Z"),
  };
  events[0].allDay = true;
  std::vector<std::string> ids;
  for (const auto& m : buildMatches(events, kWindow, "ics")) ids.push_back(m.eventId);
  EXPECT_EQ(ids, (std::vector<std::string>{"full", "half-early", "half-late", "half-before",
                                           "half-late-2", "allday"}));
}

TEST(BuildMatches, OnlyTheFirstFiveHundredEventsCount) {
  std::vector<RawEvent> events(600, event("x", "2025-03-04T09:00:00Z", "2025-03-04T09:10:00Z"));
  events[550].end = at("2025-03-04T10:00:00Z");  // would sort first, but is beyond the cap
  auto matches = buildMatches(events, kWindow, "ics");
  EXPECT_EQ(matches.size(), 500u);
  // Ten minutes out of sixty is 0.1666..., rounded to three decimals.
  EXPECT_DOUBLE_EQ(matches.front().overlapRatio, 0.167);
}

TEST(KeepEarliestEvents, SortsByStartStablyAndCuts) {
  std::vector<RawEvent> events;
  for (int i = 0; i < 700; ++i) {
    // Descending starts, each shared by two neighbours in store order.
    int minute = 699 - i + (i % 2);
    char start[32];
    std::snprintf(start, sizeof start, "2025-03-04T%02d:%02d:00Z", minute / 60, minute % 60);
    events.push_back(event(std::to_string(i).c_str(), start, "2025-03-05T00:00:00Z"));
  }
  keepEarliestEvents(events);
  ASSERT_EQ(events.size(), 500u);
  // 698 and 699 share the earliest start and keep their order; so do 696 and 697.
  EXPECT_EQ(events[0].id, "698");
  EXPECT_EQ(events[1].id, "699");
  EXPECT_EQ(events[2].id, "696");
  // Index 499 is the second event of the 250th pair, counted from the earliest: 699 - 2 * 249 =
  // 201.
  EXPECT_EQ(events[499].id, "201");
}

}  // namespace
}  // namespace qh
