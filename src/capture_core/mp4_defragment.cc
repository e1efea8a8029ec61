/*
 * Turns a fragmented MP4, whose sample information is spread over moof boxes, into a plain one
 * whose moov holds complete sample tables. readMovie loads the moov, sets up a Track per trak and
 * the trex defaults, then walks the fragments in file order and appends their samples to those
 * tracks; buildMoov writes a new moov from the result. rewrite() puts that header before one
 * joined mdat in another file, while finishInPlace() writes it into a free box reserved in the
 * same file and leaves the samples where they are. Tracks hold pointers into the Movie's list of
 * moov boxes, so that list must stay unchanged while they are in use. Malformed input ends in a
 * Failure exception.
 */
#include "capture_core/mp4_defragment.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "base/write_all.h"
#include "capture_core/mp4_file.h"
#include "capture_core/mp4_layout.h"

namespace qh::MP4Defragment {

namespace {

using MP4FastStart::Failure;
using Bytes = std::vector<uint8_t>;

// A movie fragment (moof) larger than this is refused.
constexpr uint64_t kMaxFragmentHeaderSize = 64ULL << 20;

// Reads big-endian, most significant byte first: 00 00 01 02 with width 4 gives 258. The caller
// guarantees that width bytes are there; Reader checks this for box content.
uint64_t readBE(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

// Fills from the last byte backwards, taking the low eight bits each time. Bits that do not fit in
// width are dropped without notice, so callers check the range first where a value may be too
// large.
void writeBE(uint8_t* p, size_t width, uint64_t v) {
  for (size_t i = width; i-- > 0; v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// A bounds-checked reader over one box's content.
class Reader {
 public:
  Reader(std::span<const uint8_t> bytes, const char* box) : bytes_(bytes), box_(box) {}
  // The subtraction cannot wrap, because at_ moves only after this check and so stays at or below
  // the size.
  uint64_t u(size_t width) {
    if (bytes_.size() - at_ < width) throw Failure(std::string("short ") + box_);
    const uint64_t v = readBE(&bytes_[at_], width);
    at_ += width;
    return v;
  }
  void skip(size_t n) {
    if (bytes_.size() - at_ < n) throw Failure(std::string("short ") + box_);
    at_ += n;
  }

 private:
  std::span<const uint8_t> bytes_;
  // Only the pointer is kept, for error texts; the callers pass string literals, which outlive the
  // reader.
  const char* box_;
  size_t at_ = 0;
};

// One box inside a buffer: its type and where its header and content are.
struct Child {
  std::string type;
  // All three positions count from the start of the buffer, not from the parent box, so
  // contentOffset and end can go straight back into children() with the same buffer to descend one
  // level.
  size_t offset = 0;
  size_t contentOffset = 0;
  size_t end = 0;
};

// The boxes directly inside [begin, end) of `bytes`.
std::vector<Child> children(std::span<const uint8_t> bytes, size_t begin, size_t end) {
  std::vector<Child> out;
  size_t at = begin;
  // Fewer than 8 bytes cannot hold a size and a type, so such a remainder ends the list without an
  // error. begin must not lie beyond end, or the unsigned difference wraps.
  while (end - at >= 8) {
    // A header takes 8 bytes, or 16 when a 64-bit size follows the type, so at most 16 are offered
    // for parsing.
    const size_t available = std::min<size_t>(end - at, 16);
    auto box = MP4Layout::header(bytes.subspan(at, available), at, end);
    // A box may not reach past its parent, which keeps the spans later cut from it inside the
    // buffer.
    if (!box || box->size > end - at) throw Failure("bad box at " + std::to_string(at));
    out.push_back({box->type, at, at + static_cast<size_t>(box->headerSize),
                   at + static_cast<size_t>(box->size)});
    at += static_cast<size_t>(box->size);
  }
  return out;
}

// Returns the first match, or null. The pointer refers into the given vector, which must outlive
// it and not be changed meanwhile.
const Child* find(const std::vector<Child>& boxes, const char* type) {
  for (const Child& c : boxes) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

std::span<const uint8_t> content(std::span<const uint8_t> bytes, const Child& c) {
  return bytes.subspan(c.contentOffset, c.end - c.contentOffset);
}

// Writes boxes into a growing buffer: a placeholder size, patched when the box is closed.
class Writer {
 public:
  // Returns the box's position rather than a pointer, since the buffer may move as it grows. Hand
  // it to close() once the content is complete, inner boxes before outer ones, because the size is
  // taken as everything written since.
  size_t open(const char* type) {
    const size_t at = bytes.size();
    u(0, 4);
    bytes.insert(bytes.end(), type, type + 4);
    return at;
  }
  void close(size_t at) {
    const size_t size = bytes.size() - at;
    // The placeholder has only four bytes, so a larger box cannot be expressed and must not be cut
    // to its low bits.
    if (size > UINT32_MAX) throw Failure("box too large");
    writeBE(&bytes[at], 4, size);
  }
  void u(uint64_t v, size_t width) {
    const size_t at = bytes.size();
    bytes.resize(at + width);
    writeBE(&bytes[at], width, v);
  }
  void raw(std::span<const uint8_t> data) { bytes.insert(bytes.end(), data.begin(), data.end()); }
  Bytes bytes;
};

// Where one run of samples lies in the input and how many it holds.
struct Chunk {
  // Set by readFragment as a position in the input file. rewrite() later replaces it with a
  // position inside the joined payload; finishInPlace() leaves it alone.
  uint64_t offset = 0;
  uint32_t samples = 0;
  uint32_t descriptionIndex = 1;
};

// Samples are stored as parallel lists in decode order: durations and sizes have one entry per
// sample, and the chunks split the same sequence, so their sample counts add up to sizes.size().
struct Track {
  uint32_t id = 0;
  uint32_t timescale = 0;
  // Points into Movie::moovBoxes. Moving the Movie keeps the vector's elements in place, but a
  // copy would still point into the original.
  const Child* trak = nullptr;
  // Defaults from the movie extends box (trex, ISO/IEC 14496-12 8.8.3).
  uint32_t defaultDescriptionIndex = 1;
  uint32_t defaultDuration = 0;
  uint32_t defaultSize = 0;
  uint32_t defaultFlags = 0;

  std::vector<uint32_t> durations;
  std::vector<uint32_t> sizes;
  std::vector<int64_t> compositionOffsets;  // empty while all are 0
  std::vector<uint32_t> syncSamples;        // 1-based
  bool allSync = true;
  std::vector<Chunk> chunks;
  uint64_t decodeTime = 0;  // sum of the durations so far

  void add(uint32_t duration, uint32_t size, uint32_t flags, int64_t compositionOffset) {
    if (compositionOffset != 0 && compositionOffsets.empty()) {
      compositionOffsets.assign(durations.size(), 0);
    }
    if (!compositionOffsets.empty()) compositionOffsets.push_back(compositionOffset);
    durations.push_back(duration);
    sizes.push_back(size);
    // sample_is_non_sync_sample (8.8.3.1).
    if ((flags >> 16 & 1) == 0) {
      // The duration has already been appended, so the list's size is the 1-based number of this
      // sample.
      syncSamples.push_back(static_cast<uint32_t>(durations.size()));
    } else {
      allSync = false;
    }
    decodeTime += duration;
  }
};

// Returns null for an unknown id: a fragment then fails, while a trex entry is passed over.
Track* trackById(std::vector<Track>& tracks, uint32_t id) {
  for (Track& t : tracks) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Reads the track header's id and the media header's timescale.
void readTrack(std::span<const uint8_t> moov, Track& track) {
  const auto boxes = children(moov, track.trak->contentOffset, track.trak->end);
  const Child* tkhd = find(boxes, "tkhd");
  const Child* mdia = find(boxes, "mdia");
  if (!tkhd || !mdia) throw Failure("trak without tkhd or mdia");
  Reader th(content(moov, *tkhd), "tkhd");
  const uint64_t version = th.u(1);
  // Skips the 3 flag bytes and the creation and modification times, which take 4 bytes each in
  // version 0 and 8 each in version 1. The track id comes next.
  th.skip(3 + (version == 1 ? 16 : 8));
  track.id = static_cast<uint32_t>(th.u(4));
  const auto media = children(moov, mdia->contentOffset, mdia->end);
  const Child* mdhd = find(media, "mdhd");
  if (!mdhd) throw Failure("mdia without mdhd");
  Reader mh(content(moov, *mdhd), "mdhd");
  const uint64_t mversion = mh.u(1);
  mh.skip(3 + (mversion == 1 ? 16 : 8));
  track.timescale = static_cast<uint32_t>(mh.u(4));
  // rescale() divides by this value, so zero is refused here once for all later uses.
  if (track.timescale == 0) throw Failure("mdhd with timescale 0");
}

// The samples of one movie fragment (moof at `moofOffset`, read into `moof`).
void readFragment(std::span<const uint8_t> moof, uint64_t moofOffset, std::vector<Track>& tracks) {
  // Starts at 8 to step over the size and type of the moof itself, since the buffer includes its
  // header.
  const auto trafs = children(moof, 8, moof.size());
  // Where the data of the previous traf ended. A later traf that names no base of its own
  // continues from there.
  uint64_t previousDataEnd = moofOffset;
  bool first = true;
  for (const Child& traf : trafs) {
    if (traf.type != "traf") continue;
    const auto boxes = children(moof, traf.contentOffset, traf.end);
    const Child* tfhd = find(boxes, "tfhd");
    if (!tfhd) throw Failure("traf without tfhd");
    Reader h(content(moof, *tfhd), "tfhd");
    // Version and flags are read as one word; the masks below touch only the lower 24 bits, so the
    // version does not disturb them. The optional fields must be read in exactly this order,
    // because each is present only if its flag is set and shifts those after it.
    const auto flags = static_cast<uint32_t>(h.u(4));
    Track* track = trackById(tracks, static_cast<uint32_t>(h.u(4)));
    if (!track) throw Failure("fragment of an unknown track");
    // tfhd flags (8.8.7.1).
    uint64_t base = (flags & 0x020000) || first ? moofOffset : previousDataEnd;
    if (flags & 0x01) base = h.u(8);
    const uint32_t descriptionIndex =
        flags & 0x02 ? static_cast<uint32_t>(h.u(4)) : track->defaultDescriptionIndex;
    const uint32_t defaultDuration =
        flags & 0x08 ? static_cast<uint32_t>(h.u(4)) : track->defaultDuration;
    const uint32_t defaultSize = flags & 0x10 ? static_cast<uint32_t>(h.u(4)) : track->defaultSize;
    const uint32_t defaultFlags =
        flags & 0x20 ? static_cast<uint32_t>(h.u(4)) : track->defaultFlags;
    first = false;

    // A fragment that starts later than the samples so far end (8.8.12): the last sample is
    // shown until it starts.
    if (const Child* tfdt = find(boxes, "tfdt")) {
      Reader d(content(moof, *tfdt), "tfdt");
      const uint64_t version = d.u(1);
      d.skip(3);
      const uint64_t decodeTime = d.u(version == 1 ? 8 : 4);
      // Lengthening needs an earlier sample of this track. With a last duration of 1024, samples
      // ending at 10240 and a fragment starting at 10752, that duration becomes 1536 and the
      // track's decode time 10752. A start at or before the current end changes nothing.
      if (decodeTime > track->decodeTime && !track->durations.empty()) {
        const uint64_t longer = track->durations.back() + (decodeTime - track->decodeTime);
        if (longer > UINT32_MAX) throw Failure("gap between fragments too long");
        track->durations.back() = static_cast<uint32_t>(longer);
        track->decodeTime = decodeTime;
      }
    }

    uint64_t dataAt = base;
    // Runs are taken in file order, as the position of one without an offset depends on the one
    // before it.
    for (const Child& trun : boxes) {
      if (trun.type != "trun") continue;
      // trun (8.8.8.1).
      Reader r(content(moof, trun), "trun");
      const uint64_t version = r.u(1);
      const auto runFlags = static_cast<uint32_t>(r.u(3));
      const uint64_t count = r.u(4);
      if (runFlags & 0x01) {
        const auto offset = static_cast<int32_t>(static_cast<uint32_t>(r.u(4)));
        // The offset is signed and counts from the base, not from the previous run: base 5000 and
        // offset 108 give 5108. A negative one works through unsigned wraparound. Without the
        // field, dataAt stays where the previous run ended.
        dataAt = base + static_cast<uint64_t>(static_cast<int64_t>(offset));
      }
      const bool hasFirstFlags = (runFlags & 0x04) != 0;
      const uint32_t firstFlags = hasFirstFlags ? static_cast<uint32_t>(r.u(4)) : 0;
      const size_t perSample = ((runFlags & 0x100) ? 4 : 0) + ((runFlags & 0x200) ? 4 : 0) +
                               ((runFlags & 0x400) ? 4 : 0) + ((runFlags & 0x800) ? 4 : 0);
      // Bounds the count by the box's length before the loop starts: 24 bytes of content at 8
      // bytes per sample allow at most 3. The run's own header is included in the length, so this
      // is a coarse limit and the Reader still catches a slightly short run.
      if (perSample > 0 && count > (trun.end - trun.contentOffset) / perSample) {
        throw Failure("short trun");
      }
      if (count > UINT32_MAX) throw Failure("trun too long");
      Chunk chunk{dataAt, static_cast<uint32_t>(count), descriptionIndex};
      for (uint64_t i = 0; i < count; ++i) {
        const uint32_t duration =
            runFlags & 0x100 ? static_cast<uint32_t>(r.u(4)) : defaultDuration;
        const uint32_t size = runFlags & 0x200 ? static_cast<uint32_t>(r.u(4)) : defaultSize;
        uint32_t sampleFlags = runFlags & 0x400 ? static_cast<uint32_t>(r.u(4)) : defaultFlags;
        // Replaces the flags only after any per-sample flags were read, so that the reader stays
        // aligned. This lets a run begin with a sync sample and use non-sync defaults for the
        // rest: 0x01010000 has the non-sync bit set, 0x02000000 does not.
        if (i == 0 && hasFirstFlags) sampleFlags = firstFlags;
        int64_t composition = 0;
        if (runFlags & 0x800) {
          const auto raw = static_cast<uint32_t>(r.u(4));
          // Version 0 stores the offset unsigned, later versions signed, so the same four bytes
          // are widened differently.
          composition = version == 0 ? static_cast<int64_t>(raw)
                                     : static_cast<int64_t>(static_cast<int32_t>(raw));
        }
        track->add(duration, size, sampleFlags, composition);
        dataAt += size;
      }
      // Each non-empty run becomes one chunk, since its samples lie back to back. An empty run
      // adds none, so the chunk table has no entry without samples.
      if (count > 0) track->chunks.push_back(chunk);
    }
    previousDataEnd = dataAt;
  }
}

// One top-level media data box of the input: where its payload is, and where it goes.
struct MediaData {
  // Positions in the input file, end exclusive and the box header not included.
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t outputAt = 0;  // position of its payload relative to the output mdat's payload
};

uint64_t outputOffset(const std::vector<MediaData>& mdats, uint64_t offset, uint64_t bytes) {
  // Finds the last payload that begins at or before the offset, which needs mdats ordered by
  // position. With payloads 100-200 and 300-400 placed at 0 and 100, 50 bytes at 320 map to 120,
  // while 50 bytes at 180 would run past 200 and fail.
  auto it = std::upper_bound(mdats.begin(), mdats.end(), offset,
                             [](uint64_t o, const MediaData& m) { return o < m.begin; });
  if (it == mdats.begin()) throw Failure("sample data outside the media data");
  --it;
  if (offset + bytes > it->end || offset + bytes < offset) {
    throw Failure("sample data outside the media data");
  }
  return it->outputAt + (offset - it->begin);
}

uint64_t rescale(uint64_t value, uint64_t from, uint64_t to) {
  // value * to / from, truncated, without overflow for any value below 2^64 / 2^32.
  return value / from * to + value % from * to / from;
}

struct Edit {
  uint64_t duration = 0;  // movie timescale
  int64_t mediaTime = 0;  // -1: an empty edit
};

std::vector<Edit> readEdits(std::span<const uint8_t> moov, const Child& trak) {
  const auto boxes = children(moov, trak.contentOffset, trak.end);
  const Child* edts = find(boxes, "edts");
  if (!edts) return {};
  const auto inner = children(moov, edts->contentOffset, edts->end);
  const Child* elst = find(inner, "elst");
  if (!elst) return {};
  // elst (8.6.6.1).
  Reader r(content(moov, *elst), "elst");
  const uint64_t version = r.u(1);
  r.skip(3);
  const uint64_t count = r.u(4);
  std::vector<Edit> edits;
  // Entries after the sixteenth are not read, so a huge count in the box cannot make the list grow
  // without limit.
  for (uint64_t i = 0; i < count && i < 16; ++i) {
    Edit e;
    e.duration = r.u(version == 1 ? 8 : 4);
    const uint64_t t = r.u(version == 1 ? 8 : 4);
    // In version 0 the field has 32 bits and must be sign-extended, or the -1 of an empty edit
    // would become a large positive time.
    e.mediaTime = version == 1
                      ? static_cast<int64_t>(t)
                      : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(t)));
    // The media rate is not kept; buildMoov writes 1.0 for every edit.
    r.skip(4);
    edits.push_back(e);
  }
  return edits;
}

// Copies a full box whose duration field sits at `offset32` (version 0) or `offset64`
// (version 1) of its content, with the duration replaced.
void copyWithDuration(Writer& w, std::span<const uint8_t> bytes, const Child& box, size_t offset32,
                      size_t offset64, uint64_t duration) {
  // The box is copied whole, then patched inside the writer's buffer, so all fields other than the
  // duration survive byte for byte.
  const size_t at = w.bytes.size();
  w.raw(bytes.subspan(box.offset, box.end - box.offset));
  uint8_t* c = &w.bytes[at + (box.contentOffset - box.offset)];
  const size_t length = box.end - box.contentOffset;
  const bool v1 = length > 0 && c[0] == 1;
  const size_t field = v1 ? offset64 : offset32;
  if (length < field + (v1 ? 8 : 4)) throw Failure("short " + box.type);
  // The copy keeps the version of the source, so a version 0 box has only 32 bits for the new
  // duration.
  if (!v1 && duration > UINT32_MAX) throw Failure(box.type + " duration overflows");
  writeBE(c + field, v1 ? 8 : 4, duration);
}

void writeSampleTables(Writer& w, const Track& t, const std::vector<uint64_t>& chunkOffsets,
                       bool wide) {
  // stts (8.6.1.2): runs of equal durations.
  {
    // Durations 1024, 1024, 1536 become the pairs (2, 1024) and (1, 1536).
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (uint32_t d : t.durations) {
      if (!runs.empty() && runs.back().second == d) {
        ++runs.back().first;
      } else {
        runs.push_back({1, d});
      }
    }
    const size_t at = w.open("stts");
    w.u(0, 4);
    w.u(runs.size(), 4);
    for (auto [count, delta] : runs) {
      w.u(count, 4);
      w.u(delta, 4);
    }
    w.close(at);
  }
  // ctts (8.6.1.3), only when some sample is shown at another time than it is decoded.
  if (!t.compositionOffsets.empty()) {
    std::vector<std::pair<uint32_t, int64_t>> runs;
    for (int64_t o : t.compositionOffsets) {
      if (!runs.empty() && runs.back().second == o) {
        ++runs.back().first;
      } else {
        runs.push_back({1, o});
      }
    }
    const size_t at = w.open("ctts");
    // Version 1 makes the offsets signed, so negative ones from the fragments can be stored.
    w.u(1, 1);
    w.u(0, 3);
    w.u(runs.size(), 4);
    for (auto [count, offset] : runs) {
      w.u(count, 4);
      w.u(static_cast<uint32_t>(static_cast<int32_t>(offset)), 4);
    }
    w.close(at);
  }
  // stss (8.6.2), left out when every sample is a sync sample.
  if (!t.allSync) {
    const size_t at = w.open("stss");
    w.u(0, 4);
    w.u(t.syncSamples.size(), 4);
    for (uint32_t s : t.syncSamples) w.u(s, 4);
    w.close(at);
  }
  // stsc (8.7.4): runs of chunks with the same sample count and description.
  {
    struct Run {
      uint32_t firstChunk, samples, description;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < t.chunks.size(); ++i) {
      const Chunk& c = t.chunks[i];
      if (runs.empty() || runs.back().samples != c.samples ||
          runs.back().description != c.descriptionIndex) {
        // An entry holds until the next one's first chunk, counted from 1. Chunks of 15, 15 and 14
        // samples with one description give two entries, starting at chunks 1 and 3.
        runs.push_back({static_cast<uint32_t>(i + 1), c.samples, c.descriptionIndex});
      }
    }
    const size_t at = w.open("stsc");
    w.u(0, 4);
    w.u(runs.size(), 4);
    for (const Run& r : runs) {
      w.u(r.firstChunk, 4);
      w.u(r.samples, 4);
      w.u(r.description, 4);
    }
    w.close(at);
  }
  // stsz (8.7.3.2).
  {
    const bool uniform =
        !t.sizes.empty() &&
        std::all_of(t.sizes.begin(), t.sizes.end(), [&](uint32_t s) { return s == t.sizes[0]; });
    const size_t at = w.open("stsz");
    w.u(0, 4);
    // A nonzero value here is the size of all samples and the table is left out; zero announces
    // one size per sample below.
    w.u(uniform ? t.sizes[0] : 0, 4);
    w.u(t.sizes.size(), 4);
    if (!uniform) {
      for (uint32_t s : t.sizes) w.u(s, 4);
    }
    w.close(at);
  }
  // stco or co64 (8.7.5).
  {
    // The choice changes the table's length by 4 bytes per chunk, and with it the moov's size; the
    // offsets' values do not.
    const size_t at = w.open(wide ? "co64" : "stco");
    w.u(0, 4);
    w.u(chunkOffsets.size(), 4);
    for (uint64_t o : chunkOffsets) w.u(o, wide ? 8 : 4);
    w.close(at);
  }
}

struct Movie {
  Bytes moov;  // the input's movie header
  std::vector<Child> moovBoxes;
  uint32_t movieTimescale = 0;
  std::vector<Track> tracks;
  std::vector<MediaData> mdats;
  uint64_t mediaBytes = 0;
};

// How long each track is shown, in the movie's timescale: its samples less what its edit list
// skips, after the empty edits that delay it.
std::vector<uint64_t> presentationTimes(const Movie& movie) {
  const std::span<const uint8_t> in(movie.moov);
  std::vector<uint64_t> presentation;  // per track, movie timescale
  for (const Track& t : movie.tracks) {
    uint64_t media = 0;
    for (uint32_t d : t.durations) media += d;
    const auto edits = readEdits(in, *t.trak);
    uint64_t shown = 0;
    bool mediaEdit = false;
    for (const Edit& e : edits) {
      if (e.mediaTime < 0) {
        // An empty edit is already given in the movie timescale, so it is added without rescaling.
        shown += e.duration;
      } else if (!mediaEdit) {
        mediaEdit = true;
        // An edit that begins beyond the last sample skips the whole track instead of wrapping
        // below zero. With 96000 units at 48000 per second, 1024 skipped and a movie timescale of
        // 1000, 94976 units remain, which is 1978 after truncation. Media edits after the first
        // add nothing.
        const uint64_t skipped = std::min<uint64_t>(static_cast<uint64_t>(e.mediaTime), media);
        shown += rescale(media - skipped, t.timescale, movie.movieTimescale);
      }
    }
    if (!mediaEdit) shown += rescale(media, t.timescale, movie.movieTimescale);
    presentation.push_back(shown);
  }
  return presentation;
}

// Builds the complete movie header, with chunk offsets counted from `dataStart`.
Bytes buildMoov(const Movie& movie, uint64_t dataStart, bool wide) {
  const std::span<const uint8_t> in(movie.moov);
  Writer w;
  const std::vector<uint64_t> presentation = presentationTimes(movie);
  // The movie lasts as long as its longest track, or 0 without tracks.
  const uint64_t movieDuration =
      presentation.empty() ? 0 : *std::max_element(presentation.begin(), presentation.end());

  const size_t moovAt = w.open("moov");
  for (const Child& box : movie.moovBoxes) {
    // This box announces fragments. Its defaults are already merged into the samples, and keeping
    // it would still mark the result as fragmented.
    if (box.type == "mvex") continue;
    if (box.type == "mvhd") {
      copyWithDuration(w, in, box, 16, 24, movieDuration);
      continue;
    }
    if (box.type != "trak") {
      w.raw(in.subspan(box.offset, box.end - box.offset));
      continue;
    }
    // readMovie made one Track per trak box of this same list, so the search ends at a match.
    size_t index = 0;
    while (movie.tracks[index].trak->offset != box.offset) ++index;
    const Track& t = movie.tracks[index];
    uint64_t media = 0;
    // The unrescaled sum in the track's own timescale: mdhd needs it in this form, while tkhd and
    // mvhd count in the movie's timescale.
    for (uint32_t d : t.durations) media += d;

    const size_t trakAt = w.open("trak");
    for (const Child& tc : children(in, box.contentOffset, box.end)) {
      if (tc.type == "tkhd") {
        copyWithDuration(w, in, tc, 20, 28, presentation[index]);
      } else if (tc.type == "edts") {
        // The edit list is written anew in version 1, with 64-bit fields. Empty edits keep their
        // duration; a media edit gets the length of the samples that remain after its start, in
        // place of the one in the input.
        const auto edits = readEdits(in, box);
        const size_t edtsAt = w.open("edts");
        const size_t elstAt = w.open("elst");
        w.u(1, 1);
        w.u(0, 3);
        w.u(edits.size(), 4);
        for (const Edit& e : edits) {
          uint64_t duration = e.duration;
          if (e.mediaTime >= 0) {
            const uint64_t skipped = std::min<uint64_t>(static_cast<uint64_t>(e.mediaTime), media);
            duration = rescale(media - skipped, t.timescale, movie.movieTimescale);
          }
          w.u(duration, 8);
          w.u(static_cast<uint64_t>(e.mediaTime), 8);
          w.u(0x00010000, 4);  // media rate 1.0
        }
        w.close(elstAt);
        w.close(edtsAt);
      } else if (tc.type == "mdia") {
        const size_t mdiaAt = w.open("mdia");
        for (const Child& mc : children(in, tc.contentOffset, tc.end)) {
          if (mc.type == "mdhd") {
            copyWithDuration(w, in, mc, 16, 24, media);
          } else if (mc.type == "minf") {
            const size_t minfAt = w.open("minf");
            for (const Child& ic : children(in, mc.contentOffset, mc.end)) {
              if (ic.type != "stbl") {
                w.raw(in.subspan(ic.offset, ic.end - ic.offset));
                continue;
              }
              const size_t stblAt = w.open("stbl");
              const auto tables = children(in, ic.contentOffset, ic.end);
              const Child* stsd = find(tables, "stsd");
              if (!stsd) throw Failure("stbl without stsd");
              // Only the sample descriptions are carried over; the other tables in the input's
              // stbl are replaced by those built from the fragments.
              w.raw(in.subspan(stsd->offset, stsd->end - stsd->offset));
              std::vector<uint64_t> offsets;
              offsets.reserve(t.chunks.size());
              // dataStart is the position of the joined payload when offsets are relative to it,
              // and 0 when they are already file positions.
              for (const Chunk& c : t.chunks) offsets.push_back(dataStart + c.offset);
              writeSampleTables(w, t, offsets, wide);
              w.close(stblAt);
            }
            w.close(minfAt);
          } else {
            w.raw(in.subspan(mc.offset, mc.end - mc.offset));
          }
        }
        w.close(mdiaAt);
      } else {
        w.raw(in.subspan(tc.offset, tc.end - tc.offset));
      }
    }
    w.close(trakAt);
  }
  w.close(moovAt);
  return std::move(w.bytes);
}

// One read where it can: a movie has a fragment header every half second to read.
Bytes readRange(int fd, uint64_t offset, uint64_t size, const char* what) {
  Bytes bytes(static_cast<size_t>(size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // An interrupted read moved no data, so the same range is asked for again.
      if (errno == EINTR) continue;
      throw mp4_file::systemError("read");
    }
    // End of file before the range is complete means the file is shorter than its boxes claim;
    // without this the loop would never finish.
    if (n == 0) throw Failure(std::string("short read of ") + what);
    done += static_cast<size_t>(n);
  }
  return bytes;
}

// Appends [from, to) of `in` to `out`, in the kernel where it can.
void copyRange(int in, int out, uint64_t from, uint64_t to) {
  auto inOffset = static_cast<off_t>(from);
  uint64_t remaining = to - from;
  while (remaining > 0) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(remaining, 1ULL << 30));
    // The kernel advances inOffset itself and leaves the input's own file position alone. The
    // output has no offset argument, so bytes land at its current position, right after what was
    // written before.
    const ssize_t n = ::copy_file_range(in, &inOffset, out, nullptr, want, 0);
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
      // No in-kernel copy between these files: copy through memory instead.
      MP4FastStart::copy(in, out, static_cast<uint64_t>(inOffset), to);
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      throw mp4_file::systemError("copy_file_range");
    }
    if (n == 0) throw Failure("short read");
    remaining -= static_cast<uint64_t>(n);
  }
}

// The movie header, the tracks with every sample of the fragments, and the media data of the
// fragmented file `in`, whose top-level boxes are `layout` and movie header `moov`.
Movie readMovie(const MP4Layout& layout, const MP4Box& moovBox, int in) {
  Movie movie;
  // The buffer starts with the moov's own header, so positions in it count from the start of the
  // box.
  movie.moov = readRange(in, moovBox.offset, moovBox.size, "moov");
  const std::span<const uint8_t> moov(movie.moov);
  const size_t moovHeader = static_cast<size_t>(moovBox.headerSize);
  movie.moovBoxes = children(moov, moovHeader, moov.size());
  const Child* mvhd = find(movie.moovBoxes, "mvhd");
  if (!mvhd) throw Failure("moov without mvhd");
  {
    Reader r(content(moov, *mvhd), "mvhd");
    const uint64_t version = r.u(1);
    r.skip(3 + (version == 1 ? 16 : 8));
    movie.movieTimescale = static_cast<uint32_t>(r.u(4));
    if (movie.movieTimescale == 0) throw Failure("mvhd with timescale 0");
  }
  for (const Child& box : movie.moovBoxes) {
    if (box.type != "trak") continue;
    Track t;
    // Taking the address is allowed because moovBoxes is complete by now and is not changed
    // afterwards.
    t.trak = &box;
    readTrack(moov, t);
    movie.tracks.push_back(std::move(t));
  }
  // Must come before the fragments are read, as readFragment falls back on these defaults for
  // fields a traf leaves out.
  if (const Child* mvex = find(movie.moovBoxes, "mvex")) {
    for (const Child& trex : children(moov, mvex->contentOffset, mvex->end)) {
      if (trex.type != "trex") continue;
      // trex (8.8.3.1).
      Reader r(content(moov, trex), "trex");
      r.skip(4);
      Track* t = trackById(movie.tracks, static_cast<uint32_t>(r.u(4)));
      if (!t) continue;
      t->defaultDescriptionIndex = static_cast<uint32_t>(r.u(4));
      t->defaultDuration = static_cast<uint32_t>(r.u(4));
      t->defaultSize = static_cast<uint32_t>(r.u(4));
      t->defaultFlags = static_cast<uint32_t>(r.u(4));
    }
  }

  // The fragments' sample tables, and the media data they point into.
  for (const MP4Box& box : layout.boxes) {
    if (box.type == "moof") {
      // A fragment can only be read against tracks the moov has already declared.
      if (box.offset < moovBox.offset) throw Failure("movie fragment before the moov box");
      if (box.size > kMaxFragmentHeaderSize) throw Failure("moof box too large");
      const Bytes moof = readRange(in, box.offset, box.size, "moof");
      readFragment(moof, box.offset, movie.tracks);
    } else if (box.type == "mdat") {
      const uint64_t begin = box.offset + box.headerSize;
      // The payloads are laid end to end in file order: each one's output position is the sum of
      // those before it. rewrite() has to copy them in this same order.
      movie.mdats.push_back({begin, box.end(), movie.mediaBytes});
      movie.mediaBytes += box.end() - begin;
    }
  }
  return movie;
}

}  // namespace

bool rewrite(const std::filesystem::path& input, int output) {
  const MP4Layout layout(input);
  if (!layout.problems.empty()) throw Failure("unreadable: " + layout.problemsText());
  // Returned before anything is written: a file that is not fragmented needs no rewriting.
  if (!layout.fragmented()) return false;
  // The scan lists only so many boxes; fragments after them would be lost.
  if (layout.boxes.size() >= MP4Layout::kMaxBoxes) throw Failure("too many movie fragments");
  if (!layout.startsWithFtyp()) throw Failure("no ftyp box first");
  const MP4Box& ftyp = layout.boxes.front();
  auto moovIt = std::find_if(layout.boxes.begin(), layout.boxes.end(),
                             [](const MP4Box& b) { return b.type == "moov"; });
  if (moovIt == layout.boxes.end()) throw Failure("no moov box");
  // The moov is read into memory as a whole, so its size is limited first.
  if (moovIt->size > MP4FastStart::kMaxMovieHeaderSize) throw Failure("moov box too large");
  if (ftyp.size > 4096) throw Failure("ftyp box too large");

  UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) throw mp4_file::systemError("open " + input.string());
  // Advisory only: the copy is one sequential pass over the file.
  (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  Movie movie = readMovie(layout, *moovIt, in.get());

  // Chunk offsets become positions in the output's media data payload.
  for (Track& t : movie.tracks) {
    size_t sample = 0;
    for (Chunk& c : t.chunks) {
      uint64_t bytes = 0;
      // Adds up the chunk's samples so that the whole run, not just its first byte, is checked to
      // lie in one mdat. sample walks through the size list in step with the chunks.
      for (uint32_t k = 0; k < c.samples; ++k) bytes += t.sizes[sample + k];
      sample += c.samples;
      c.offset = outputOffset(movie.mdats, c.offset, bytes);
    }
  }

  // ftyp, moov, then one mdat: its header is 16 bytes when the payload needs a 64-bit size.
  const bool largeMdat = movie.mediaBytes > UINT32_MAX - 8;
  const uint64_t mdatHeader = largeMdat ? 16 : 8;
  // This pass only measures the header with 32-bit offsets; the offsets in it are not yet right,
  // as they depend on the header's own length.
  Bytes header = buildMoov(movie, ftyp.size + 0 + mdatHeader, false);
  uint64_t dataStart = ftyp.size + header.size() + mdatHeader;
  const bool wide = dataStart + movie.mediaBytes > UINT32_MAX;
  // If 64-bit offsets are needed, the moov has grown, so it is built again for its length and once
  // more with the final data start. The length depends on wide and not on the offsets' values, so
  // the last pass does not shift the data again.
  header = buildMoov(movie, dataStart, wide);
  dataStart = ftyp.size + header.size() + mdatHeader;
  header = buildMoov(movie, dataStart, wide);

  const Bytes ftypBytes = readRange(in.get(), ftyp.offset, ftyp.size, "ftyp");
  if (!writeAll(output, ftypBytes.data(), ftypBytes.size()) ||
      !writeAll(output, header.data(), header.size()))
    throw mp4_file::systemError("write");
  uint8_t mdat[16];
  constexpr uint8_t kMdat[4] = {'m', 'd', 'a', 't'};
  if (largeMdat) {
    // A 32-bit size of 1 says that the real size follows the type as a 64-bit number.
    writeBE(mdat, 4, 1);
    std::memcpy(mdat + 4, kMdat, 4);
    writeBE(mdat + 8, 8, 16 + movie.mediaBytes);
  } else {
    writeBE(mdat, 4, 8 + movie.mediaBytes);
    std::memcpy(mdat + 4, kMdat, 4);
  }
  if (!writeAll(output, mdat, static_cast<size_t>(mdatHeader)))
    throw mp4_file::systemError("write");
  for (const MediaData& m : movie.mdats) copyRange(in.get(), output, m.begin, m.end);
  // Success is reported only after the data has been flushed, so that a late write error still
  // reaches the caller.
  if (::fsync(output) != 0) throw mp4_file::systemError("fsync");
  return true;
}

bool rewrite(const std::filesystem::path& input, const std::filesystem::path& output) {
  const MP4Layout layout(input);
  // An unreadable layout is not reported as "nothing to do": it goes on to the inner rewrite,
  // which throws with the details.
  if (layout.problems.empty() && !layout.fragmented()) return false;
  MP4FastStart::writeNewFile(input, output, [&](int fd) { rewrite(input, fd); });
  return true;
}

// Returns the length up to which the file consists of complete boxes and complete fragments, or 0
// when there is no moov followed by at least one such fragment. With a last moof whose mdat is cut
// off, the result is the end of the fragment before it.
uint64_t wholeLength(const std::filesystem::path& path) {
  const MP4Layout layout(path);
  uint64_t whole = 0;
  bool header = false, fragment = false;
  const auto& boxes = layout.boxes;
  for (size_t i = 0; i < boxes.size(); ++i) {
    const MP4Box& box = boxes[i];
    if (box.end() > layout.fileSize) break;
    if (box.type == "moof") {
      // A fragment is its moof and the mdat right after it.
      if (i + 1 == boxes.size() || boxes[i + 1].type != "mdat" ||
          boxes[i + 1].end() > layout.fileSize)
        break;
      // Steps over the mdat just checked, so that whole is set to the end of the pair and never to
      // a place between a moof and its data.
      ++i;
      // A fragment counts only if the moov came before it.
      fragment = header;
    } else if (box.type == "moov") {
      header = true;
    }
    whole = boxes[i].end();
  }
  return header && fragment ? whole : 0;
}

// Reads the headers but no sample data. The result is the longest track's presentation time, edit
// list included, cut down to whole milliseconds.
uint64_t durationMs(const std::filesystem::path& path) {
  const MP4Layout layout(path);
  if (!layout.problems.empty()) throw Failure("unreadable: " + layout.problems.front());
  auto moov = std::find_if(layout.boxes.begin(), layout.boxes.end(),
                           [](const MP4Box& b) { return b.type == "moov"; });
  if (moov == layout.boxes.end()) throw Failure("no moov box");
  if (moov->size > MP4FastStart::kMaxMovieHeaderSize) throw Failure("moov box too large");
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) throw mp4_file::systemError("open " + path.string());
  const Movie movie = readMovie(layout, *moov, in.get());
  const std::vector<uint64_t> presentation = presentationTimes(movie);
  const uint64_t longest =
      presentation.empty() ? 0 : *std::max_element(presentation.begin(), presentation.end());
  return rescale(longest, movie.movieTimescale, 1000);
}

// Estimates the room a finished moov needs for four hours of recording, for the free box that
// finishInPlace() fills. A frame rate below 1 counts as 1, and a sample rate of 0 adds nothing for
// audio.
int64_t indexReserveBytes(int64_t fps, int64_t sampleRate) {
  constexpr int64_t kSeconds = int64_t{4} * 3600;
  // stsz and stts for every picture, stsz for every AAC frame (their durations are equal), and
  // stsc and co64 for the two chunks of each of two fragments a second.
  const int64_t perSecond =
      std::max<int64_t>(fps, 1) * 12 + std::max<int64_t>(sampleRate, 0) / 1024 * 4 + 80;
  // Adds a tenth to the estimate. For 30 pictures and 48000 samples a second, 360 + 184 + 80 = 624
  // bytes per second make 8985600 for four hours and 9884160 with the margin.
  return perSecond * kSeconds / 10 * 11;
}

// Makes the file plain without moving a sample. Returns false, with the file untouched, when the
// boxes do not have the expected order or the new header does not fit the room; the caller can
// then fall back on rewrite(). fd must be writable and refer to the same file as path.
bool finishInPlace(const std::filesystem::path& path, int fd) {
  const MP4Layout layout(path);
  if (!layout.problems.empty()) throw Failure("unreadable: " + layout.problems.front());
  const auto& boxes = layout.boxes;
  // ftyp, the fragments' moov, the room, then the fragments.
  if (boxes.size() < 4 || boxes[0].type != "ftyp" || boxes[1].type != "moov" ||
      boxes[2].type != "free" || boxes[3].type != "moof" || boxes[2].headerSize != 8) {
    return false;
  }
  if (boxes.size() >= MP4Layout::kMaxBoxes) throw Failure("too many movie fragments");
  const MP4Box& moovBox = boxes[1];
  const MP4Box& room = boxes[2];
  if (moovBox.size > MP4FastStart::kMaxMovieHeaderSize) throw Failure("moov box too large");

  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) throw mp4_file::systemError("open " + path.string());
  // The chunk offsets stay where the samples are: positions in this file.
  const Movie movie = readMovie(layout, moovBox, in.get());
  // No offset exceeds the file's length, so that length decides between 32-bit and 64-bit offsets.
  // The moov can be built once, as its own size does not move the data.
  const Bytes moov = buildMoov(movie, 0, layout.fileSize > UINT32_MAX);

  // mdat with a 64-bit size from just before the first fragment to the end of the file.
  constexpr uint64_t kMdatHeader = 16;
  // The new mdat header takes the last 16 bytes of the room, so its payload begins exactly at the
  // first moof. The later moof and mdat headers become bytes inside it that no chunk offset points
  // to.
  const uint64_t mdatAt = room.end() - kMdatHeader;
  // Besides the mdat header, the room's own 8-byte header must stay intact, because until the last
  // step the file is still read through it.
  if (moov.size() + kMdatHeader > room.size - 8) return false;
  // The moov ends where the mdat begins. With a room from 1000 to 11000 and a moov of 3000 bytes,
  // the mdat goes to 10984 and the moov to 7984.
  const uint64_t moovAt = mdatAt - moov.size();
  // This distance becomes the 32-bit size of the free box written at the end.
  if (moovAt - moovBox.offset > UINT32_MAX) return false;
  uint8_t mdat[kMdatHeader];
  constexpr uint8_t kMdat[4] = {'m', 'd', 'a', 't'};
  writeBE(mdat, 4, 1);
  std::memcpy(mdat + 4, kMdat, 4);
  writeBE(mdat + 8, 8, layout.fileSize - mdatAt);
  // Both writes fall inside the free box, so if the process stops here the file still reads as the
  // fragmented movie it was.
  if (!writeAllAt(fd, moov.data(), moov.size(), moovAt) ||
      !writeAllAt(fd, mdat, sizeof mdat, mdatAt))
    throw mp4_file::systemError("pwrite");
  // The new header must be on disk before the old one is hidden; otherwise a crash could leave a
  // file with neither.
  if (::fsync(fd) != 0) throw mp4_file::systemError("fsync " + path.string());

  // The one step: the old movie header and the room before the new one become one free box.
  uint8_t flip[8];
  constexpr uint8_t kFree[4] = {'f', 'r', 'e', 'e'};
  // Overwrites only the size and type of the old moov. With that moov at 32 and the new one at
  // 7984, the free box spans 7952 bytes, and a reader goes from ftyp over it to the new moov and
  // the mdat.
  writeBE(flip, 4, moovAt - moovBox.offset);
  std::memcpy(flip + 4, kFree, 4);
  if (!writeAllAt(fd, flip, sizeof flip, moovBox.offset)) throw mp4_file::systemError("pwrite");
  if (::fsync(fd) != 0) throw mp4_file::systemError("fsync " + path.string());
  return true;
}

}  // namespace qh::MP4Defragment
