#include "capture_core/mp4_fast_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "base/unique_fd.h"
#include "base/write_all.h"
#include "capture_core/mp4_file.h"
#include "capture_core/mp4_layout.h"

namespace qh::MP4FastStart {

namespace {

bool typeIs(const uint8_t* p, const char (&type)[5]) { return std::memcmp(p, type, 4) == 0; }

// The only boxes on the path from `moov` to the chunk-offset tables (ISO/IEC 14496-12, 8.1.1
// box hierarchy: moov > trak > mdia > minf > stbl > stco/co64). Nothing else is entered, so an
// `stco` inside, say, a user-data box is left alone.
bool isContainer(const uint8_t* type) {
  return typeIs(type, "moov") || typeIs(type, "trak") || typeIs(type, "mdia") ||
         typeIs(type, "minf") || typeIs(type, "stbl");
}

uint64_t readBE(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    v = v << 8 | p[i];
  }
  return v;
}

void writeBE(uint8_t* p, size_t width, uint64_t v) {
  for (size_t i = width; i-- > 0;) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// ISO/IEC 14496-12, 8.7.5: a full box (version, flags), entry_count, then chunk_offset entries
// of `width` bytes, each an absolute file position.
void patchTable(std::span<uint8_t> bytes, const MP4Box& box, size_t width, const char* type,
                uint64_t movedFrom, uint64_t movedTo, uint64_t by) {
  const size_t content = box.offset + box.headerSize;
  const size_t end = box.end();
  if (end - content < 8) {
    throw Failure(std::string("short ") + type);
  }
  const uint64_t count = readBE(&bytes[content + 4], 4);
  if ((end - (content + 8)) / width < count) {
    throw Failure(std::string("short ") + type + " table");
  }
  uint8_t* entry = &bytes[content + 8];
  for (uint64_t i = 0; i < count; ++i, entry += width) {
    const uint64_t v = readBE(entry, width);
    if (v < movedFrom || v >= movedTo) {
      continue;
    }
    // v < movedTo, so v + by cannot wrap as long as movedTo + by fits in 64 bits, which holds
    // for any file position plus a movie-header size.
    const uint64_t moved = v + by;
    if (width == 4 && moved > UINT32_MAX) {
      throw Failure("chunk offset overflows stco");
    }
    writeBE(entry, width, moved);
  }
}

}  // namespace

void shiftChunkOffsets(std::span<uint8_t> bytes, ByteRange range, uint64_t movedFrom,
                       uint64_t movedTo, uint64_t by) {
  if (range.begin > range.end || range.end > bytes.size()) {
    throw std::out_of_range("shiftChunkOffsets: range outside the buffer");
  }
  // Depth-first over the container boxes with an explicit stack of range ends, so that a
  // deeply nested (hostile) movie header cannot overflow the call stack. A container that ends
  // where its parent ends needs no entry of its own: both finish at the same position.
  std::vector<size_t> ends{range.end};
  size_t position = range.begin;
  while (true) {
    const size_t end = ends.back();
    if (end - position < 8) {
      // Fewer than 8 bytes left in a range are not a box and are ignored.
      ends.pop_back();
      if (ends.empty()) {
        return;
      }
      position = end;
      continue;
    }
    const size_t available = std::min<size_t>(end - position, 16);
    auto box = MP4Layout::header(bytes.subspan(position, available), position, end);
    if (!box || box->size > end - position) {
      throw Failure("bad box inside moov at " + std::to_string(position));
    }
    const uint8_t* type = &bytes[position + 4];
    const size_t boxEnd = position + box->size;
    if (isContainer(type)) {
      if (boxEnd != end) {
        ends.push_back(boxEnd);
      }
      position += box->headerSize;
      continue;
    }
    if (typeIs(type, "stco")) {
      patchTable(bytes, *box, 4, "stco", movedFrom, movedTo, by);
    } else if (typeIs(type, "co64")) {
      patchTable(bytes, *box, 8, "co64", movedFrom, movedTo, by);
    }
    position = boxEnd;
  }
}

void copy(int in, int out, uint64_t from, uint64_t to) {
  if (from >= to) {
    return;
  }
  mp4_file::seekTo(in, from);
  uint64_t remaining = to - from;
  const size_t blockSize = static_cast<size_t>(std::min(remaining, kCopyBlockSize));
  auto block = std::make_unique_for_overwrite<uint8_t[]>(blockSize);
  while (remaining > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, blockSize));
    if (mp4_file::readFull(in, block.get(), n) < n) {
      throw Failure("short read");
    }
    if (!writeAll(out, block.get(), n)) throw mp4_file::systemError("write");
    remaining -= n;
  }
}

bool rewrite(const std::filesystem::path& input, int output) {
  const MP4Layout layout(input);
  if (!layout.problems.empty()) {
    throw Failure("unreadable: " + layout.problemsText());
  }
  if (layout.fastStart()) {
    return false;
  }
  if (layout.fragmented()) {
    throw Failure("the file is still fragmented");
  }
  if (!layout.startsWithFtyp()) {
    throw Failure("no ftyp box first");
  }
  auto moovIt = std::find_if(layout.boxes.begin(), layout.boxes.end(),
                             [](const MP4Box& b) { return b.type == "moov"; });
  if (moovIt == layout.boxes.end()) {
    throw Failure("no moov box");
  }
  const MP4Box& moov = *moovIt;
  if (moov.size > kMaxMovieHeaderSize) {
    throw Failure("moov box too large");
  }

  UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) {
    throw mp4_file::systemError("open " + input.string());
  }
  // Advisory only: the copy is one sequential pass over the file.
  (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  mp4_file::seekTo(in.get(), moov.offset);
  const size_t moovSize = static_cast<size_t>(moov.size);
  // Not zero-filled first: it may be up to 512 MiB, and every byte is read over.
  auto storage = std::make_unique_for_overwrite<uint8_t[]>(moovSize);
  const std::span<uint8_t> header(storage.get(), moovSize);
  if (mp4_file::readFull(in.get(), header.data(), moovSize) < moovSize) {
    throw Failure("short read of moov");
  }

  const MP4Box& ftyp = layout.boxes.front();
  const uint64_t ftypEnd = ftyp.end();
  shiftChunkOffsets(header, {0, moovSize}, ftypEnd, moov.offset, moov.size);
  // A last `moov` may say "to the end of the file" (size 0). Moved to the front it would then
  // swallow everything after it, so it gets its real size (at most 2^29 - 1, so 32 bits do).
  if (readBE(header.data(), 4) == 0) {
    writeBE(header.data(), 4, moov.size);
  }

  copy(in.get(), output, ftyp.offset, ftypEnd);
  if (!writeAll(output, header.data(), header.size())) throw mp4_file::systemError("write");
  copy(in.get(), output, ftypEnd, moov.offset);
  copy(in.get(), output, moov.end(), layout.fileSize);
  if (::fsync(output) != 0) {
    throw mp4_file::systemError("fsync");
  }
  return true;
}

bool rewrite(const std::filesystem::path& input, const std::filesystem::path& output) {
  const MP4Layout layout(input);
  if (layout.problems.empty() && layout.fastStart()) {
    return false;
  }
  writeNewFile(input, output, [&](int fd) { rewrite(input, fd); });
  return true;
}

void writeNewFile(const std::filesystem::path& input, const std::filesystem::path& output,
                  const std::function<void(int output)>& write) {
  struct stat in {
  }, there{};
  if (::stat(input.c_str(), &in) == 0 && ::stat(output.c_str(), &there) == 0 &&
      in.st_dev == there.st_dev && in.st_ino == there.st_ino) {
    throw Failure("cannot create the output file");
  }
  // A failed unlink (nothing there, or not removable) shows up as a failed create below.
  (void)::unlink(output.c_str());
  UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out.valid()) {
    throw Failure("cannot create the output file");
  }
  try {
    write(out.get());
  } catch (...) {
    out.reset();
    // Best effort: the error being passed on matters more than a failed removal.
    (void)::unlink(output.c_str());
    throw;
  }
  // Synced by `write`, so a failing close loses nothing.
  out.reset();
}

}  // namespace qh::MP4FastStart
