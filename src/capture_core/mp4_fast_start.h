// Rewrites a finished MP4 so that its movie header (`moov`) sits right after `ftyp`, patching
// the chunk offsets that point into the data that moves (ISO/IEC 14496-12, 8.7.5).
// Pure functions; each call is independent and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

namespace qh::MP4FastStart {

// A movie header larger than this is refused (2^29 - 1 bytes).
inline constexpr uint64_t kMaxMovieHeaderSize = 536'870'911;
// Data is copied in blocks of at most this many bytes.
inline constexpr uint64_t kCopyBlockSize = 4'194'304;

// A file the rewrite cannot handle; `description` is the text the caller reports.
struct Failure : std::runtime_error {
  explicit Failure(std::string description_)
      : std::runtime_error(description_), description(std::move(description_)) {}
  std::string description;
};

inline bool operator==(const Failure& a, const Failure& b) {
  return a.description == b.description;
}

// A half-open range [begin, end) of positions in a byte buffer.
struct ByteRange {
  size_t begin = 0;
  size_t end = 0;
};

// Writes a fast-start copy of `input` to `output` and returns true; returns false without
// touching anything when `input` already is fast-start. Throws `Failure` for a file it cannot
// rewrite and std::system_error for a file-system error. `input` is never modified, and on any
// failure no file of ours is left at `output`. `output` may not name the same file as `input`.
bool rewrite(const std::filesystem::path& input, const std::filesystem::path& output);
// The same into the open, empty file `output`, synced at the end; on a failure it holds part of
// the copy and is the caller's to discard.
bool rewrite(const std::filesystem::path& input, int output);

// Adds `by` to every `stco`/`co64` entry v with movedFrom <= v < movedTo, in place, in the boxes
// of `range` of `bytes`, descending only into moov/trak/mdia/minf/stbl. Throws `Failure` on a
// malformed box (its position is reported relative to `bytes`) or an `stco` overflow; the
// buffer is then partly patched and must be discarded. `range` must lie within `bytes`.
void shiftChunkOffsets(std::span<uint8_t> bytes, ByteRange range, uint64_t movedFrom,
                       uint64_t movedTo, uint64_t by);

// The file-path form of a rewrite: `write` fills a new, empty file opened at `output`, which
// replaces whatever entry is there (unlinked, never written through, so that a symbolic link
// or a second hard link at `output` is replaced) and is synced by `write`. On any failure
// nothing of ours is left at `output`. Throws Failure("cannot create the output file") when
// `output` names the same file as `input` (replacing it would destroy the recording) or cannot
// be created, and passes on what `write` throws.
void writeNewFile(const std::filesystem::path& input, const std::filesystem::path& output,
                  const std::function<void(int output)>& write);

// Appends the bytes of the open file `in` from `from` up to (not including) `to` to the open
// file `out`, at its current position. Throws `Failure("short read")` when `in` ends early and
// std::system_error for a failed seek, read or write.
void copy(int in, int out, uint64_t from, uint64_t to);

}  // namespace qh::MP4FastStart
