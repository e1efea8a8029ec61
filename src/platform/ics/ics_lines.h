// iCalendar text as libical reads it, but in bounded memory and in time linear in its length:
// content lines with their folds, read from a file in chunks, and a parse of a text that does
// not go through libical's own string reader (which rescans a line for every 80 bytes of it).
#pragma once

#include <libical/ical.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qh::ical {

// A content line longer than this, folds and line breaks included, is left out of a read. No
// client writes one: a long DESCRIPTION is a few kilobytes, an inline picture a few hundred.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;

// The component that `text` holds, as icalparser_parse_string gives it (also stopping at a NUL),
// or nothing.
icalcomponent* parseText(std::string_view text);

struct ContentLine {
  std::string_view text;  // its bytes, folds and line breaks included; empty when too long
  uint64_t offset = 0;    // where it starts in the file
  uint64_t size = 0;      // its length in the file
  uint64_t number = 0;    // the number of its first line in the file, from 1
  size_t firstSize = 0;   // the length of its first line, line break included
  bool tooLong = false;   // longer than kMaxLineBytes, left out
};

// The content lines of bytes [offset, offset + length) of an open file, a line and its folds
// (the lines after it that begin with a blank or a tab) at a time. Holds at most about twice
// kMaxLineBytes, whatever the lines.
class ContentLineReader {
 public:
  ContentLineReader(int fd, uint64_t offset, uint64_t length);
  // The same over a text in memory, which must outlive the reader.
  explicit ContentLineReader(std::string_view text);
  // The next line, valid until the next call; false at the end or on a read error.
  bool next(ContentLine& line);
  bool failed() const { return failed_; }
  // Whether a NUL came in any byte read so far.
  bool sawNul() const { return sawNul_; }

 private:
  struct Physical {
    const char* data;
    size_t size;
    bool tooLong;
  };
  bool nextPhysical(Physical& line);
  int peek();
  bool fill();

  int fd_;
  std::string_view text_;  // the source when there is no file
  uint64_t fileAt_;        // the file offset of buf_[0]
  uint64_t fileEnd_;       // the end of the range
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
  size_t pos_ = 0, end_ = 0;
  size_t keep_ = 0;  // where the current line starts in buf_, kept across refills
  uint64_t number_;
  bool droppedKept_ = false;
  bool sawNul_ = false;
  bool failed_ = false;
};

}  // namespace qh::ical
