#include "platform/ics/ics_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qh::ical {
namespace {

struct TextSource {
  const char* at;
  const char* end;
};

// libical's line source: up to `size` - 1 bytes of the current line, its line break included.
char* nextPiece(char* out, size_t size, void* data) {
  auto* source = static_cast<TextSource*>(data);
  if (source->at == source->end || size < 2) return nullptr;
  size_t left = std::min(static_cast<size_t>(source->end - source->at), size - 1);
  const void* lineEnd = std::memchr(source->at, '\n', left);
  size_t n =
      lineEnd ? static_cast<size_t>(static_cast<const char*>(lineEnd) - source->at) + 1 : left;
  std::memcpy(out, source->at, n);
  out[n] = '\0';
  source->at += n;
  return out;
}

// Room for a line of kMaxLineBytes and a chunk more, so that reads stay large.
constexpr size_t kBufferBytes = kMaxLineBytes + (size_t{256} << 10);

}  // namespace

icalcomponent* parseText(std::string_view text) {
  // libical's reader stops at the first NUL.
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    text = text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
  }
  TextSource source{text.data(), text.data() + text.size()};
  icalparser* parser = icalparser_new();
  if (!parser) return nullptr;
  icalparser_set_gen_data(parser, &source);
  icalerrorstate state = icalerror_get_error_state(ICAL_MALFORMEDDATA_ERROR);
  icalerror_set_error_state(ICAL_MALFORMEDDATA_ERROR, ICAL_ERROR_NONFATAL);
  icalcomponent* root = icalparser_parse(parser, nextPiece);
  icalerror_set_error_state(ICAL_MALFORMEDDATA_ERROR, state);
  icalparser_free(parser);
  return root;
}

ContentLineReader::ContentLineReader(int fd, uint64_t offset, uint64_t length)
    : fd_(fd), fileAt_(offset), fileEnd_(offset + length), number_(0) {}

ContentLineReader::ContentLineReader(std::string_view text)
    : fd_(-1), text_(text), fileAt_(0), fileEnd_(text.size()), number_(0) {}

bool ContentLineReader::fill() {
  if (!buf_) {
    // No more than the range needs: a small file's reader costs little.
    size_ = static_cast<size_t>(std::min<uint64_t>(kBufferBytes, fileEnd_ - fileAt_ + 1));
    buf_ = std::make_unique_for_overwrite<char[]>(size_);
  }
  // The bytes from keep_ on stay: the current line's earlier lines.
  if (keep_ > 0) {
    std::memmove(buf_.get(), buf_.get() + keep_, end_ - keep_);
    fileAt_ += keep_;
    end_ -= keep_;
    pos_ -= keep_;
    keep_ = 0;
  }
  uint64_t at = fileAt_ + end_;
  if (at >= fileEnd_) return false;
  if (end_ == size_) {
    if (keep_ == pos_) return false;
    // The line's earlier lines and this one make more than the bound: let them go.
    droppedKept_ = true;
    keep_ = pos_;
    return fill();
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>(size_ - end_, fileEnd_ - at));
  if (fd_ < 0) {
    std::memcpy(buf_.get() + end_, text_.data() + at, want);
    sawNul_ = sawNul_ || std::memchr(buf_.get() + end_, '\0', want) != nullptr;
    end_ += want;
    return true;
  }
  for (;;) {
    ssize_t got = ::pread(fd_, buf_.get() + end_, want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) failed_ = true;
      fileEnd_ = at;  // a file that shrank ends here
      return false;
    }
    sawNul_ = sawNul_ || std::memchr(buf_.get() + end_, '\0', static_cast<size_t>(got)) != nullptr;
    end_ += static_cast<size_t>(got);
    return true;
  }
}

bool ContentLineReader::nextPhysical(Physical& line) {
  size_t searched = 0;
  for (;;) {
    const char* from = buf_.get() + pos_ + searched;
    const void* nl =
        end_ > pos_ + searched ? std::memchr(from, '\n', end_ - pos_ - searched) : nullptr;
    if (nl) {
      size_t size = static_cast<size_t>(static_cast<const char*>(nl) - (buf_.get() + pos_)) + 1;
      line = {buf_.get() + pos_, size, false};
      pos_ += size;
      return true;
    }
    searched = end_ - pos_;
    if (searched > kMaxLineBytes) break;  // too long to keep: counted below instead
    if (!fill()) {
      if (end_ == pos_) return false;
      line = {buf_.get() + pos_, end_ - pos_, false};  // the last line, without a line break
      pos_ = end_;
      return true;
    }
  }
  // A line longer than the bound: its bytes are only counted.
  size_t size = 0;
  for (;;) {
    const void* nl = std::memchr(buf_.get() + pos_, '\n', end_ - pos_);
    if (nl) {
      size_t n = static_cast<size_t>(static_cast<const char*>(nl) - (buf_.get() + pos_)) + 1;
      size += n;
      pos_ += n;
      break;
    }
    size += end_ - pos_;
    pos_ = end_;
    if (!fill()) break;
  }
  line = {nullptr, size, true};
  return true;
}

int ContentLineReader::peek() {
  if (pos_ == end_ && !fill()) return -1;
  return static_cast<unsigned char>(buf_[pos_]);
}

bool ContentLineReader::next(ContentLine& line) {
  line = ContentLine{};
  line.offset = fileAt_ + pos_;
  line.number = number_ + 1;
  keep_ = pos_;
  droppedKept_ = false;
  bool any = false;
  for (;;) {
    Physical physical{};
    if (!nextPhysical(physical)) break;
    any = true;
    if (number_ + 1 == line.number) line.firstSize = physical.size;
    ++number_;
    line.size += physical.size;
    if (physical.tooLong || droppedKept_ || line.size > kMaxLineBytes) line.tooLong = true;
    if (line.tooLong) keep_ = pos_;  // nothing of it is kept
    int c = peek();
    if (c != ' ' && c != '\t') break;
  }
  if (!any) return false;
  // The line lies in the buffer from keep_, unless it was too long.
  if (!line.tooLong) line.text = std::string_view(buf_.get() + keep_, pos_ - keep_);
  keep_ = pos_;
  return true;
}

}  // namespace qh::ical
