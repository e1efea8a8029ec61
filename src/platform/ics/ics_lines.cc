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
  if (buf_.empty()) buf_.resize(kBufferBytes);
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    fileAt_ += pos_;
    end_ -= pos_;
    pos_ = 0;
  }
  uint64_t at = fileAt_ + end_;
  if (at >= fileEnd_ || end_ == buf_.size()) return false;
  size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size() - end_, fileEnd_ - at));
  if (fd_ < 0) {
    std::memcpy(buf_.data() + end_, text_.data() + at, want);
    end_ += want;
    return true;
  }
  for (;;) {
    ssize_t got = ::pread(fd_, buf_.data() + end_, want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) failed_ = true;
      fileEnd_ = at;  // a file that shrank ends here
      return false;
    }
    end_ += static_cast<size_t>(got);
    return true;
  }
}

bool ContentLineReader::nextPhysical(Physical& line) {
  size_t searched = 0;
  for (;;) {
    const char* from = buf_.data() + pos_ + searched;
    const void* nl =
        end_ > pos_ + searched ? std::memchr(from, '\n', end_ - pos_ - searched) : nullptr;
    if (nl) {
      size_t size = static_cast<size_t>(static_cast<const char*>(nl) - (buf_.data() + pos_)) + 1;
      line = {buf_.data() + pos_, size, false};
      pos_ += size;
      return true;
    }
    searched = end_ - pos_;
    if (searched > kMaxLineBytes) break;  // too long to keep: counted below instead
    if (!fill()) {
      if (end_ == pos_) return false;
      line = {buf_.data() + pos_, end_ - pos_, false};  // the last line, without a line break
      pos_ = end_;
      return true;
    }
  }
  // A line longer than the bound: its bytes are only counted.
  size_t size = 0;
  for (;;) {
    const void* nl = std::memchr(buf_.data() + pos_, '\n', end_ - pos_);
    if (nl) {
      size_t n = static_cast<size_t>(static_cast<const char*>(nl) - (buf_.data() + pos_)) + 1;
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
  current_.clear();
  line = ContentLine{};
  line.offset = fileAt_ + pos_;
  line.number = number_ + 1;
  bool any = false;
  for (;;) {
    Physical physical{};
    if (!nextPhysical(physical)) break;
    any = true;
    ++number_;
    line.size += physical.size;
    if (physical.tooLong || current_.size() + physical.size > kMaxLineBytes) {
      line.tooLong = true;
      current_.clear();
    } else if (!line.tooLong) {
      current_.append(physical.data, physical.size);
    }
    int c = peek();
    if (c != ' ' && c != '\t') break;
  }
  if (!any) return false;
  line.text = current_;
  return true;
}

}  // namespace qh::ical
