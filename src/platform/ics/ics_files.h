// Calendar files as the iCalendar store reads them: the files of a path, a whole file's text
// made safe for libical, the calendar around a large file's events (so that its events can be
// read as a stream), and a few threads that parse texts side by side.
#pragma once

#include <libical/ical.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ics/ics_lines.h"

namespace qh::ical {

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

// Components nested deeper than this are no calendar a client writes (VCALENDAR, VEVENT,
// VALARM is three); they are cut out before libical sees them, whose tree walks recurse.
inline constexpr size_t kMaxNesting = 8;
// One VEVENT larger than this is no event a client writes (a thousand attendees are 100 kB).
inline constexpr size_t kMaxEventBytes = size_t{16} << 20;

struct NestingRepair {
  size_t cut = 0;     // components left out for their depth
  size_t closed = 0;  // components closed at the end of the text
};

// Cuts out every component nested deeper than kMaxNesting (libical closes the innermost open
// component at any END line, so the depth is counted the same way), and closes the components
// still open at the end of the text (a file cut short), which libical would refuse whole.
NestingRepair repairNesting(std::string& text);

// The VCALENDARs of a parsed file: the root itself, or those an XROOT holds.
std::vector<icalcomponent*> calendarsIn(icalcomponent* root);

// The .ics files of `path` (in any case), sorted: the path itself when it is no folder, else
// every one below it, linked folders followed once each. A folder that cannot be searched
// whole is named in a diagnostic.
std::vector<std::filesystem::path> icsFiles(const std::filesystem::path& path);

bool startsWith(std::string_view text, std::string_view prefix);
bool onlyLineBreaks(std::string_view text);
// A content line's first line, without its line break.
std::string_view firstLineOf(const ContentLine& content);

// The calendar of a file without its VEVENTs (its END line included), when the file is one plainly
// nested VCALENDAR with names in upper case and BEGIN and END lines on one line each, and no NUL:
// such a file reads event by event as it reads whole. Nothing for anything else, which is read
// whole.
std::optional<std::string> plainCalendarAround(int fd, uint64_t size);

// Whether a line of a VEVENT read from a stream (depth 2 its own lines, deeper those of its
// alarms) is kept for parsing it before its occurrences are known: the properties that place
// it in time, tell its versions apart and carry libical's errors about them. Everything else
// (people, texts, alarms) is only parsed for the events that are kept in the end, from the
// file again. A line whose name is not plainly another one is kept.
bool keptInStream(std::string_view text, size_t depth);

// The diagnostic about a line left out for its length.
std::string tooLongLine(const ContentLine& line);

// A few threads that parse a batch of texts side by side while the caller takes the previous
// batch in. Each also frees the components it parsed that are no longer needed: a component
// freed by the thread that allocated it goes back to that thread's heap without a lock.
class ParsePool {
 public:
  explicit ParsePool(size_t threads) : toFree_(threads), released_(threads) {
    for (size_t t = 0; t < threads; ++t) workers_.emplace_back([this, t] { serve(t); });
  }
  ~ParsePool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    for (auto* lists : {&toFree_, &released_}) {
      for (auto& list : *lists) {
        for (icalcomponent* c : list) icalcomponent_free(c);
      }
    }
  }
  ParsePool(const ParsePool&) = delete;
  ParsePool& operator=(const ParsePool&) = delete;
  size_t threads() const { return workers_.size(); }

  // Starts parsing texts[i] into parsed[i] (thread[i] tells which thread did), one run of the
  // texts a thread on `used` threads; they stay untouched until finish().
  void start(const std::vector<std::string_view>& texts, std::vector<icalcomponent*>& parsed,
             std::vector<uint8_t>& thread, size_t used) {
    parsed.assign(texts.size(), nullptr);
    thread.assign(texts.size(), 0);
    std::lock_guard lock(mutex_);
    texts_ = &texts;
    parsed_ = &parsed;
    thread_ = &thread;
    used_ = std::max<size_t>(1, std::min(used, threads()));
    std::swap(toFree_, released_);
    ++generation_;
    pending_ = workers_.size();
    wake_.notify_all();
  }
  void finish() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
  }
  // To be freed by `thread` once it starts the next batch.
  void release(icalcomponent* component, size_t thread) { released_[thread].push_back(component); }

 private:
  void serve(size_t t) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
      }
      for (icalcomponent* c : toFree_[t]) icalcomponent_free(c);
      toFree_[t].clear();
      if (t < used_) {
        const size_t n = texts_->size(), per = (n + used_ - 1) / used_;
        for (size_t i = t * per; i < std::min(n, (t + 1) * per); ++i) {
          if ((*texts_)[i].empty()) continue;
          (*parsed_)[i] = parseText((*texts_)[i]);
          (*thread_)[i] = static_cast<uint8_t>(t);
        }
      }
      std::lock_guard lock(mutex_);
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::vector<std::thread> workers_;
  std::vector<std::vector<icalcomponent*>> toFree_;    // by thread, for its current batch
  std::vector<std::vector<icalcomponent*>> released_;  // by thread, for its next batch
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  uint64_t generation_ = 0;
  size_t pending_ = 0;
  bool stop_ = false;
  const std::vector<std::string_view>* texts_ = nullptr;
  std::vector<icalcomponent*>* parsed_ = nullptr;
  std::vector<uint8_t>* thread_ = nullptr;
  size_t used_ = 1;
};

}  // namespace qh::ical
