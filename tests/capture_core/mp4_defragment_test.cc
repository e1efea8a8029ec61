/*
 * Builds small fragmented movies in memory, writes them to a temporary folder and checks how they
 * are rewritten into one movie header followed by one block of media data. The builders nest boxes
 * from the inside out, and boxAt and num then read fields back from the output by path and byte
 * offset. Further tests cover input that is refused, input cut off at many points, and a movie
 * that has no fragments. Sample sizes, flags and byte patterns differ between fragments, so a
 * mixed-up table or misplaced copy shows.
 */
#include "capture_core/mp4_defragment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "capture_core/mp4_layout.h"
#include "tests/capture_core/mp4_test_boxes.h"

namespace qh {
namespace {

using namespace test::mp4;

constexpr uint32_t kDuration = 100;     // default sample duration, media timescale 1000
constexpr uint32_t kNonSync = 0x10000;  // sample_is_non_sync_sample

// Version and flags take the first four content bytes, so the field offsets that the tests read
// through boxAt start counting at the version byte.
Bytes fullBox(std::string_view type, uint32_t flags, const Bytes& content, uint8_t version = 0) {
  return box(type, cat({be(version, 1), be(flags, 3), content}));
}

// A one-track movie header: mvhd and mdhd at timescale 1000, trex with the default duration.
Bytes movieHeader() {
  // Two 4-byte times, the timescale, then a duration of 0, which the rewrite has to fill in. The
  // duration lies at content offset 4 + 8 + 4 = 16, where the first test reads it back.
  const Bytes mvhd = fullBox("mvhd", 0, cat({be(0, 8), be(1000, 4), be(0, 4), Bytes(80)}));
  const Bytes tkhd = fullBox("tkhd", 3, cat({be(0, 8), be(1, 4), be(0, 4), be(0, 4), Bytes(60)}));
  const Bytes mdhd = fullBox("mdhd", 0, cat({be(0, 8), be(1000, 4), be(0, 4), be(0, 4)}));
  // The sample tables are present but hold no entries, as the samples are described in the
  // fragments alone.
  const Bytes stbl = box("stbl", cat({box("stsd", Bytes(16)), fullBox("stts", 0, be(0, 4)),
                                      fullBox("stsz", 0, be(0, 8)), fullBox("stco", 0, be(0, 4))}));
  const Bytes trak =
      box("trak", cat({tkhd, box("mdia", cat({mdhd, box("hdlr", Bytes(25)), box("minf", stbl)}))}));
  // Track id, description index, then default duration, size and flags. The fragments carry no
  // durations of their own, so the 100 here applies to each sample.
  const Bytes trex =
      fullBox("trex", 0, cat({be(1, 4), be(1, 4), be(kDuration, 4), be(0, 4), be(0, 4)}));
  return box("moov", cat({mvhd, trak, box("mvex", trex)}));
}

struct Sample {
  uint32_t size;
  uint32_t flags;
};

// moof + mdat for `samples`, decode time `decodeTime`, data offset relative to the moof
// (default-base-is-moof). `dataShift` moves the data offset to show a bad one.
Bytes fragment(uint64_t decodeTime, const std::vector<Sample>& samples, uint8_t seed,
               int64_t dataShift = 0) {
  // The flags say which fields follow: 0x020000 in tfhd makes offsets count from the moof, and
  // 0x001, 0x200 and 0x400 in trun announce a data offset, then a size and flags for each sample.
  // Version 1 of tfdt takes a 64-bit decode time.
  auto moofWith = [&](uint32_t dataOffset) {
    Bytes run = cat({be(samples.size(), 4), be(dataOffset, 4)});
    for (const Sample& s : samples) run = cat({run, be(s.size, 4), be(s.flags, 4)});
    const Bytes traf = box(
        "traf", cat({fullBox("tfhd", 0x020000, be(1, 4)), fullBox("tfdt", 0, be(decodeTime, 8), 1),
                     fullBox("trun", 0x001 | 0x200 | 0x400, run)}));
    return box("moof", cat({fullBox("mfhd", 0, be(1, 4)), traf}));
  };
  // The data offset depends on the size of the moof that contains it. The field has a fixed width,
  // so a first build with 0 measures the size and a second build puts in the real value.
  const size_t moofSize = moofWith(0).size();
  size_t bytes = 0;
  for (const Sample& s : samples) bytes += s.size;
  // The 8 steps over the mdat header to the first sample byte. The sum is signed so that a
  // negative shift would work too.
  return cat({moofWith(static_cast<uint32_t>(static_cast<int64_t>(moofSize) + 8 + dataShift)),
              box("mdat", pattern(bytes, seed))});
}

// The content of the box at `path` (first match at each level) in `bytes`.
Bytes boxAt(const Bytes& bytes, std::vector<std::string> path) {
  // The range [begin, end) narrows to the content of the matched box at each level. Content is
  // taken to start 8 bytes in, so this handles only boxes with a 32-bit size and, on the way down,
  // no version field before the children.
  size_t begin = 0, end = bytes.size();
  for (const std::string& type : path) {
    bool found = false;
    for (size_t at = begin; at + 8 <= end;) {
      const auto size =
          static_cast<size_t>(MP4Layout::header(std::span(bytes).subspan(at, 16), at, end)->size);
      if (std::string(bytes.begin() + at + 4, bytes.begin() + at + 8) == type) {
        begin = at + 8;
        end = at + size;
        found = true;
        break;
      }
      at += size;
    }
    // Throwing lets a test assert that a box is absent, as the first test does for mvex.
    if (!found) throw std::runtime_error("no " + type);
  }
  return Bytes(bytes.begin() + begin, bytes.begin() + end);
}

// Big-endian, the counterpart of be(). The caller must keep at + width within the bytes, as no
// bounds are checked.
uint64_t num(const Bytes& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = v << 8 | b[at + i];
  return v;
}

class MP4DefragmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("qh-defragment-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string in() const { return (dir_ / "in.mp4").string(); }
  std::string out() const { return (dir_ / "out.mp4").string(); }
  std::filesystem::path dir_;
};

TEST_F(MP4DefragmentTest, IndexesEveryFragmentInOneMovieHeaderBeforeTheData) {
  // Flags of 0 mark a sync sample, so each fragment opens with one: samples 1 and 4 of the movie.
  const Bytes first = fragment(0, {{10, 0}, {20, kNonSync}, {30, kNonSync}}, 1);
  // Starts 50 ms after the first fragment's samples end: its last sample is shown longer.
  const Bytes second = fragment(3 * kDuration + 50, {{40, 0}, {50, kNonSync}}, 2);
  writeFile(in(), cat({ftyp(), movieHeader(), first, second}));
  ASSERT_TRUE(MP4Defragment::rewrite(in(), out()));

  const Bytes file = readFile(out());
  EXPECT_EQ(MP4Layout(out()).types(), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  const Bytes payload = cat({pattern(60, 1), pattern(90, 2)});
  EXPECT_EQ(boxAt(file, {"mdat"}), payload);
  // With the fragments gone, the header must no longer announce any.
  EXPECT_THROW(boxAt(file, {"moov", "mvex"}), std::runtime_error);

  const std::vector<std::string> stbl{"moov", "trak", "mdia", "minf", "stbl"};
  auto table = [&](const char* type) {
    auto path = stbl;
    path.push_back(type);
    return boxAt(file, path);
  };
  // stts: two of 100, one of 150, two of 100.
  const Bytes stts = table("stts");
  // The third sample starts at 200 and the next fragment at 350, so it lasts 150. That breaks the
  // run of equal durations into three entries.
  ASSERT_EQ(num(stts, 4, 4), 3u);
  EXPECT_EQ(std::vector<uint64_t>({num(stts, 8, 4), num(stts, 12, 4), num(stts, 16, 4),
                                   num(stts, 20, 4), num(stts, 24, 4), num(stts, 28, 4)}),
            (std::vector<uint64_t>{2, 100, 1, 150, 2, 100}));
  const Bytes stss = table("stss");
  ASSERT_EQ(num(stss, 4, 4), 2u);
  EXPECT_EQ(num(stss, 8, 4), 1u);
  EXPECT_EQ(num(stss, 12, 4), 4u);
  const Bytes stsz = table("stsz");
  // A common size of 0 would precede this count; the sizes follow from offset 12, so the fifth is
  // at 12 + 4 * 4 = 28.
  ASSERT_EQ(num(stsz, 8, 4), 5u);
  EXPECT_EQ(num(stsz, 12, 4), 10u);
  EXPECT_EQ(num(stsz, 28, 4), 50u);
  // One chunk per run, pointing at its samples' bytes in the output.
  const Bytes stco = table("stco");
  ASSERT_EQ(num(stco, 4, 4), 2u);
  // Chunk offsets count from the start of the file, not from the mdat, which is why they index the
  // whole output directly.
  const auto chunk1 = static_cast<size_t>(num(stco, 8, 4));
  const auto chunk2 = static_cast<size_t>(num(stco, 12, 4));
  EXPECT_EQ(Bytes(file.begin() + chunk1, file.begin() + chunk1 + 60), pattern(60, 1));
  EXPECT_EQ(Bytes(file.begin() + chunk2, file.begin() + chunk2 + 90), pattern(90, 2));
  const Bytes stsc = table("stsc");
  // Entries are 12 bytes: first chunk, samples per chunk, description index. The per-chunk counts
  // are therefore at 12 and 24, here 3 and 2.
  ASSERT_EQ(num(stsc, 4, 4), 2u);
  EXPECT_EQ(num(stsc, 12, 4), 3u);
  EXPECT_EQ(num(stsc, 24, 4), 2u);
  // Durations: 550 in the media header, the track header and the movie header.
  EXPECT_EQ(num(boxAt(file, {"moov", "trak", "mdia", "mdhd"}), 16, 4), 550u);
  EXPECT_EQ(num(boxAt(file, {"moov", "trak", "tkhd"}), 20, 4), 550u);
  EXPECT_EQ(num(boxAt(file, {"moov", "mvhd"}), 16, 4), 550u);
}

// The shift of 4 puts a 10-byte sample at bytes 4 to 14 of a 10-byte payload, past its end. The
// other two cases differ in whether a moov follows the fragment, and each has its own message. No
// output file may remain after a failure.
TEST_F(MP4DefragmentTest, RefusesWhatItCannotLayOutAndLeavesNothing) {
  struct Case {
    const char* name;
    Bytes file;
    const char* text;
  } cases[] = {
      {"data outside the mdat", cat({ftyp(), movieHeader(), fragment(0, {{10, 0}}, 1, 4)}),
       "sample data outside the media data"},
      {"no movie header", cat({ftyp(), fragment(0, {{10, 0}}, 1)}), "no moov box"},
      {"fragment before the movie header", cat({ftyp(), fragment(0, {{10, 0}}, 1), movieHeader()}),
       "movie fragment before the moov box"},
  };
  for (const Case& c : cases) {
    writeFile(in(), c.file);
    try {
      MP4Defragment::rewrite(in(), out());
      ADD_FAILURE() << c.name;
    } catch (const MP4FastStart::Failure& e) {
      EXPECT_EQ(e.description, c.text) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(out())) << c.name;
  }
}

// A file cut off while being written (a full disk) is kept up to its last whole fragment:
// wherever the cut falls in a fragment, all of that fragment goes, and nothing before it.
TEST_F(MP4DefragmentTest, ACutOffFileIsKeptUpToItsLastWholeFragment) {
  const Bytes head = cat({ftyp(), movieHeader()});
  const Bytes first = fragment(0, {{10, 0}, {20, kNonSync}, {30, kNonSync}}, 1);
  const Bytes second = fragment(3 * kDuration, {{40, 0}, {50, kNonSync}}, 2);
  const Bytes third = fragment(5 * kDuration, {{60, 0}}, 3);
  const Bytes whole = cat({head, first, second, third});
  const size_t afterFirst = head.size() + first.size();
  const size_t afterSecond = afterFirst + second.size();
  struct Case {
    size_t cut;
    uint64_t keeps;
  };
  // A cut within the header, or right after it, leaves no whole fragment, so the length to keep is
  // 0 and not the header's size.
  std::vector<Case> cases{{whole.size(), whole.size()}, {head.size() / 2, 0}, {head.size(), 0}};
  // Steps of 7 and 11 bytes land in both the moof and the mdat without trying each length. The
  // first cut here is exactly at a fragment's end, where nothing is lost.
  for (size_t cut = afterSecond; cut < whole.size(); cut += 7) cases.push_back({cut, afterSecond});
  for (size_t cut = afterFirst + 1; cut < afterSecond; cut += 11)
    cases.push_back({cut, afterFirst});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    writeFile(in(), Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(c.cut)));
    EXPECT_EQ(MP4Defragment::wholeLength(in()), c.keeps);
  }
  writeFile(in(), Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(afterSecond)));
  // Five samples of 100 at timescale 1000 are 500 ms; the third fragment is not in this file.
  EXPECT_EQ(MP4Defragment::durationMs(in()), 5 * kDuration);
  ASSERT_TRUE(MP4Defragment::rewrite(in(), out())) << "what is kept lays out as any movie";
}

// Without fragments there is nothing to do: false is an answer, not a failure, and no output is
// created.
TEST_F(MP4DefragmentTest, AnOrdinaryMovieIsLeftAlone) {
  writeFile(in(), cat({ftyp(), box("moov", trak(stco({44}))), box("mdat", pattern(8, 1))}));
  EXPECT_FALSE(MP4Defragment::rewrite(in(), out()));
  EXPECT_FALSE(std::filesystem::exists(out()));
}

}  // namespace
}  // namespace qh
