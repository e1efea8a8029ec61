#include "capture_core/mp4_layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/unicode_text.h"
#include "base/unique_fd.h"
#include "capture_core/mp4_file.h"

namespace qh {

namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

// The four type bytes as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string typeText(const uint8_t* p) {
  const char* chars = reinterpret_cast<const char*>(p);
  if (std::all_of(p, p + 4, [](uint8_t b) { return b < 0x80; })) {
    return std::string(chars, 4);
  }
  return unicode::validUtf8(std::string_view(chars, 4));
}

const MP4Box* firstOf(const std::vector<MP4Box>& boxes, std::string_view type) {
  auto it =
      std::find_if(boxes.begin(), boxes.end(), [&](const MP4Box& b) { return b.type == type; });
  return it == boxes.end() ? nullptr : &*it;
}

}  // namespace

// ISO/IEC 14496-12, 4.2: size(32) type(32) [largesize(64) when size == 1]; size 0 means the
// box extends to the end of the enclosing range.
std::optional<MP4Box> MP4Layout::header(std::span<const uint8_t> bytes, uint64_t at,
                                        uint64_t limit) {
  if (bytes.size() < 8) {
    return std::nullopt;
  }
  const uint32_t size32 = be32(bytes.data());
  MP4Box box{typeText(bytes.data() + 4), at, 0, 8};
  if (size32 == 1) {
    if (bytes.size() < 16) {
      return std::nullopt;
    }
    box.size = be64(bytes.data() + 8);
    box.headerSize = 16;
  } else if (size32 == 0) {
    if (at >= limit) {
      return std::nullopt;
    }
    box.size = limit - at;
  } else {
    box.size = size32;
  }
  if (box.size < box.headerSize) {
    return std::nullopt;
  }
  return box;
}

MP4Layout::MP4Layout(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO at `path` from hanging the open; regular files ignore it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    problems.push_back("cannot open the file");
    return;
  }
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  fileSize = end < 0 ? 0 : static_cast<uint64_t>(end);

  uint64_t position = 0;
  while (fileSize >= position + 8 && boxes.size() < kMaxBoxes) {
    uint8_t bytes[16];
    // One read of at most 16 bytes per header; pread is the seek and the read in one call.
    const ssize_t got = ::pread(fd.get(), bytes, sizeof bytes, static_cast<off_t>(position));
    if (got < 8) {
      problems.push_back("unreadable box header at " + std::to_string(position));
      break;
    }
    auto box = header(std::span(bytes, static_cast<size_t>(got)), position, fileSize);
    if (!box) {
      problems.push_back("bad box size at " + std::to_string(position));
      break;
    }
    boxes.push_back(*box);
    if (box->size > fileSize - position) {
      problems.push_back(box->type + " box runs past the end of the file");
      break;
    }
    position = box->end();
  }
  // Fewer than 8 trailing bytes are not a box and are ignored.
  if (boxes.empty() && problems.empty()) {
    problems.push_back("empty file");
  }
}

std::vector<std::string> MP4Layout::types() const {
  std::vector<std::string> result;
  result.reserve(boxes.size());
  for (const auto& box : boxes) {
    result.push_back(box.type);
  }
  return result;
}

std::string MP4Layout::problemsText() const {
  std::string text;
  for (const std::string& problem : problems) {
    if (!text.empty()) text += "; ";
    text += problem;
  }
  return text;
}

bool MP4Layout::startsWithFtyp() const { return !boxes.empty() && boxes.front().type == "ftyp"; }

bool MP4Layout::fragmented() const { return firstOf(boxes, "moof") != nullptr; }

bool MP4Layout::fastStart() const {
  const MP4Box* moov = firstOf(boxes, "moov");
  if (!moov) {
    return false;
  }
  const MP4Box* mdat = firstOf(boxes, "mdat");
  // Boxes are in file order, so comparing their addresses compares their positions.
  return !mdat || moov < mdat;
}

}  // namespace qh
