// Turns a finished fragmented MP4 (ftyp, moov with mvex, then moof + mdat pairs) into an
// ordinary one with its movie header first: one complete `moov` that indexes the fragments'
// samples, written in front of one `mdat` holding their media data in the same order
// (ISO/IEC 14496-12, 8.8 movie fragments; 8.6 and 8.7 sample tables).
// Pure functions over files; each call is independent and may run on any thread.
#pragma once

#include <filesystem>

#include "capture_core/mp4_fast_start.h"

namespace qh::MP4Defragment {

// Writes the ordinary copy of the fragmented `input` to `output` and returns true; returns false
// without touching anything when `input` has no movie fragments. Throws MP4FastStart::Failure
// for a file it cannot lay out and std::system_error for a file-system error. `input` is never
// modified, and on any failure nothing of ours is left at `output`.
bool rewrite(const std::filesystem::path& input, const std::filesystem::path& output);
// The same into the open, empty file `output`, synced at the end; on a failure it holds part of
// the copy and is the caller's to discard.
bool rewrite(const std::filesystem::path& input, int output);

// The room a recording leaves after its movie header for the index of the finished movie
// (see finishInPlace): four hours of pictures at `fps` and of AAC frames at `sampleRate`, each
// sample with its own size and duration, two fragments a second, and a tenth more.
int64_t indexReserveBytes(int64_t fps, int64_t sampleRate);

// Finishes the fragmented movie `path` (open for writing as `fd`) where it lies, without moving
// its media data: the complete movie header is written into the room a `free` box right after
// the fragments' movie header holds, ending where the fragments begin, behind one `mdat`
// header that spans them (their `moof` boxes are then bytes of it no reader looks at). Until
// the last step that is all inside the `free` box, so the file is the fragmented movie still;
// the last step is one 8-byte write that turns the old movie header into a `free` box reaching
// up to the new one, which makes it the finished movie. A crash leaves one or the other.
// Returns false, having changed nothing, when the file has no such room or the index does
// not fit in it (the caller then lays it out by rewrite()). Throws MP4FastStart::Failure for a
// file it cannot read and std::system_error for a file-system error (the file is then still
// the fragmented movie).
bool finishInPlace(const std::filesystem::path& path, int fd);

// Where the whole part of a fragmented movie that was cut off while being written (a full disk,
// a crash) ends: past ftyp, moov and every complete moof + mdat pair, before anything of a
// fragment cut short. 0 when not even the movie header and one fragment are whole.
uint64_t wholeLength(const std::filesystem::path& path);

// How long the fragmented movie `path` lasts: its longest track, in milliseconds (truncated).
// Throws MP4FastStart::Failure for a file it cannot read and std::system_error for a
// file-system error.
uint64_t durationMs(const std::filesystem::path& path);

}  // namespace qh::MP4Defragment
