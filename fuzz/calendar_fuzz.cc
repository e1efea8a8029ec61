// Fuzzes the meeting-link finder and the text functions of the calendar with arbitrary bytes,
// and, for an input that begins like an iCalendar file, the iCalendar-file store: component
// nesting, recurrence rules and their exceptions, over a fixed window, read whole and read as a
// stream of events (which must give the same events).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode_text.h"
#include "calendar_core/event_matching.h"
#include "calendar_core/meeting_link.h"
#include "calendar_core/time_window.h"
#include "platform/calendar_store.h"
#include "platform/ics/ics_calendar_store.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The input as an iCalendar file, read for March 2025 from an in-memory file.
void readAsCalendar(std::string_view input) {
  int fd = memfd_create("calendar.ics", 0);
  if (fd < 0) return;
  if (write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size())) {
    const qh::TimeWindow window{*qh::parseISODate("2025-03-01T00:00:00Z"),
                                *qh::parseISODate("2025-03-31T00:00:00Z")};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    try {
      auto read = qh::makeIcsCalendarStore(path, {})->read(window);
      // As a stream, keeping nothing parsed: every event it needs is read again.
      auto streamed = qh::makeIcsCalendarStoreStreamingFrom(path, {}, 0, 0)->read(window);
      check(streamed.eventCount == read.eventCount);
      check(streamed.events.size() == read.events.size());
      for (size_t i = 0; i < read.events.size(); ++i) {
        const qh::RawEvent& a = read.events[i];
        const qh::RawEvent& b = streamed.events[i];
        check(a.id == b.id && a.start == b.start && a.end == b.end && a.title == b.title &&
              a.attendees.size() == b.attendees.size());
      }
      check(read.events.size() <= qh::calendarMaxItems);
      check(read.eventCount >= read.events.size());
      for (size_t i = 0; i < read.events.size(); ++i) {
        const qh::RawEvent& e = read.events[i];
        check(qh::occursInWindow(window, e.start, e.end));
        if (i > 0) check(read.events[i - 1].start <= e.start);
      }
    } catch (const qh::CalendarStoreError&) {
      // No calendar in it: the unavailable line.
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.substr(0, 6) == "BEGIN:") {
    readAsCalendar(input);
    return 0;
  }
  // A form feed splits the input into the texts of one event (url, location, notes).
  std::vector<std::string_view> texts;
  for (size_t start = 0;;) {
    size_t end = input.find('\f', start);
    texts.push_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  auto link = qh::findMeetingLink(texts);
  if (link) {
    check(qh::linkRank(*link) > 0);
    check(qh::platformFromLink(link) != qh::Platform::unknown);
  }
  for (const auto& url : qh::findURLs(input)) check(qh::unicode::characterCount(url) > 8);
  for (const auto& bare : qh::findBareLinks(input)) check(bare.rfind("https://", 0) == 0);
  (void)qh::platformFromText(input);
  (void)qh::urlHost(input);
  (void)qh::urlPath(input);
  (void)qh::unwrapSafeLink(input);
  check(qh::unicode::isValidUtf8(qh::percentDecode(input)));

  std::string cleaned = qh::cleanText(input);
  check(qh::unicode::isValidUtf8(cleaned));
  check(cleaned.empty() || (cleaned.front() != ' ' && cleaned.back() != ' '));
  check(cleaned.find("  ") == std::string::npos);
  check(qh::cleanText(cleaned) == cleaned);
  size_t limit = size % 64;
  std::string cut = qh::truncateChars(cleaned, limit);
  if (qh::unicode::characterCount(cleaned) > limit) {
    check(qh::unicode::characterCount(cut) <= limit);
  } else {
    check(cut == cleaned);
  }
  check(cleaned.compare(0, cut.size(), cut) == 0);

  if (auto email = qh::emailFromParticipantURL(std::string(input))) {
    check(email->find('@') != std::string::npos);
    check(email->find(' ') == std::string::npos);
    check(qh::unicode::lowercased(*email) == *email);
  }
  if (auto instant = qh::parseISODate(input)) {
    check(qh::parseISODate(qh::isoString(*instant)).has_value());
  }
  return 0;
}
