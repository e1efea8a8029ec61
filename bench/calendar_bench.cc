// From the store to the calendar line: 500 events with 100 attendees each in a 31-day window,
// read from iCalendar files and, when bench/calendar_bench.sh runs a private Evolution Data
// Server with the same events (QH_BENCH_EDS=1), from EDS.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "calendar_core/calendar_lines.h"
#include "calendar_core/event_matching.h"
#include "helper/emitter.h"
#include "platform/calendar_store.h"

namespace {

namespace fs = std::filesystem;

// Times the path from stored calendar events to the size of one encoded line. The window and the
// generated folder are function-local statics, built on first use and then shared by the
// benchmarks. Two benchmarks time the store read together with toLine, one from iCalendar files
// and one from EDS. The other two read once before their loops, so only the later work is timed,
// whole or one step at a time.
const qh::TimeWindow& window() {
  static const qh::TimeWindow w{*qh::parseISODate("2025-05-01T00:00:00Z"),
                                *qh::parseISODate("2025-06-01T00:00:00Z")};
  return w;
}

// The events, written once: QH_BENCH_CALENDAR_DIR, else a folder under the temporary folder.
const std::string& benchFolder() {
  static const std::string folder = [] {
    const char* given = std::getenv("QH_BENCH_CALENDAR_DIR");
    fs::path dir = given ? fs::path(given) : fs::temp_directory_path() / "qh-calendar-bench";
    fs::create_directories(dir);
    fs::path file = dir / "bench.ics";
    // An existing bench.ics is used as it stands, so after a change to the generator below, the
    // old file has to be deleted before the change takes effect.
    if (!fs::exists(file)) {
      std::ofstream out(file, std::ios::binary);
      out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//quillon-helper bench//EN\r\n";
      char line[160];
      for (int i = 0; i < 500; ++i) {
        // Spreads the events over days 1 to 31 and start hours 8 to 17, so an end at hour + 1
        // stays on the same day. For i = 40: day 10, hour 9, minute 280 % 60 = 40, hence 09:40 to
        // 10:40 on 10 May.
        int day = 1 + i % 31, hour = 8 + (i / 31) % 10, minute = (i * 7) % 60;
        out << "BEGIN:VEVENT\r\n";
        std::snprintf(line, sizeof line, "UID:bench-%03d\r\nSUMMARY:Meeting %03d\r\n", i, i);
        out << line;
        std::snprintf(line, sizeof line,
                      "DTSTART:202505%02dT%02d%02d00Z\r\nDTEND:202505%02dT%02d%02d00Z\r\n", day,
                      hour, minute, day, hour + 1, minute);
        out << line << "DTSTAMP:20250401T000000Z\r\nLOCATION:Room " << i % 20 << "\r\n"
            << "DESCRIPTION:Agenda and notes\\nJoin: https://acme.zoom.us/j/" << 900000 + i
            << "\r\nORGANIZER;CN=Organizer " << i << ":mailto:organizer" << i << "@example.com\r\n";
        for (int a = 0; a < 100; ++a) {
          std::snprintf(line, sizeof line,
                        "ATTENDEE;CN=Person %d;PARTSTAT=ACCEPTED:mailto:person%d@example.com\r\n",
                        a, a);
          out << line;
        }
        out << "END:VEVENT\r\n";
      }
      out << "END:VCALENDAR\r\n";
    }
    return dir.string();
  }();
  return folder;
}

// What the runner does after the read: sort, cap, match, build and encode the line.
size_t toLine(qh::CalendarRead read, std::string_view source) {
  // The read is a by-value parameter, so trimming it here leaves a caller's copy intact for the
  // next iteration.
  qh::keepEarliestEvents(read.events);
  auto matches = qh::buildMatches(read.events, window(), source);
  auto line = qh::encodeCalendarEventsLine(window(), matches, source);
  return line ? line->size() : 0;
}

void BM_CalendarFromIcsFiles(benchmark::State& state) {
  const std::string& folder = benchFolder();
  size_t bytes = 0;
  for (auto _ : state) {
    // The store is made inside the loop, so its construction is timed along with the read. The
    // address given is that of attendee 7, present in each generated event.
    auto store = qh::makeIcsCalendarStore(folder, {"person7@example.com"});
    bytes = toLine(store->read(window()), store->source());
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["lineBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CalendarFromIcsFiles)->Unit(benchmark::kMillisecond);

void BM_CalendarMatchAndLineOnly(benchmark::State& state) {
  auto read = qh::makeIcsCalendarStore(benchFolder(), {})->read(window());
  // Passing read as an lvalue copies all its events on each iteration, and that copy is part of
  // the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(toLine(read, "ics"));
}
BENCHMARK(BM_CalendarMatchAndLineOnly)->Unit(benchmark::kMillisecond);

// The same, step by step: matching, writing the line; then, for comparison, building the JSON
// value and encoding it through the emitter.
void BM_CalendarSteps(benchmark::State& state) {
  auto read = qh::makeIcsCalendarStore(benchFolder(), {})->read(window());
  auto matches = qh::buildMatches(read.events, window(), "ics");
  auto line = qh::calendarEventsLine(window(), matches, "ics");
  for (auto _ : state) {
    // The argument picks the step. Cases 2 and 3 together make the JSON route to compare with case
    // 1, which goes from matches to encoded line directly.
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(qh::buildMatches(read.events, window(), "ics"));
        break;
      case 1:
        benchmark::DoNotOptimize(qh::encodeCalendarEventsLine(window(), matches, "ics"));
        break;
      case 2:
        benchmark::DoNotOptimize(qh::calendarEventsLine(window(), matches, "ics"));
        break;
      case 3:
        benchmark::DoNotOptimize(qh::Emitter::encode(line));
        break;
    }
  }
}
BENCHMARK(BM_CalendarSteps)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_CalendarFromEds(benchmark::State& state) {
  // Without the variable the benchmark reports itself as skipped with this message, and the rest
  // of the run goes on.
  if (!std::getenv("QH_BENCH_EDS")) {
    state.SkipWithError("needs a private EDS: run bench/calendar_bench.sh");
    return;
  }
  for (auto _ : state) {
    auto store = qh::makeEdsCalendarStore(std::chrono::seconds(120));
    qh::CalendarRead read;
    try {
      read = store->read(window());
    } catch (const qh::CalendarStoreError& error) {
      state.SkipWithError(error.detail.c_str());
      return;
    }
    state.counters["events"] = static_cast<double>(read.events.size());
    benchmark::DoNotOptimize(toLine(std::move(read), store->source()));
  }
}
BENCHMARK(BM_CalendarFromEds)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
