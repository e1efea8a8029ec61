/*
 * Builds small MP4 files in memory, writes them to a temporary folder and compares the rewritten
 * result, mostly byte for byte, with a file put together by hand. The rewrite tests go from path
 * to path and look at the return value, the failure text, the output and the untouched input. The
 * shift and copy tests call the two lower steps directly, on a buffer and on open descriptors, to
 * reach bounds and nesting depths that whole files would make awkward. The last group works on
 * recordings made by ffmpeg and is skipped where that tool is absent.
 */
#include "capture_core/mp4_fast_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "capture_core/mp4_layout.h"
#include "tests/capture_core/mp4_test_boxes.h"
#include "tests/support/subprocess.h"

namespace qh {
namespace {

using namespace test::mp4;
namespace fs = std::filesystem;

// The failure text of calling `f`, or nothing when it succeeds.
template <typename F>
std::optional<std::string> failureOf(F&& f) {
  try {
    // Only Failure becomes text. Another exception passes through and fails the test, so a case
    // that expects a std::system_error needs its own catch.
    f();
  } catch (const MP4FastStart::Failure& failure) {
    return failure.description;
  }
  return std::nullopt;
}

// A movie with a video track (stco), an audio track (co64) and an stco inside user data,
// which is outside the container chain and must never change.
Bytes movie(const std::vector<uint32_t>& video, const std::vector<uint64_t>& audio) {
  // With one entry in each track's table this box takes 552 bytes: 8 for its header, 108 for mvhd,
  // 200 and 204 for the tracks and 32 for udta. The size depends on the number of entries and not
  // on their values, so a test can build the movie once to learn the shift and again with the
  // shifted offsets.
  return box("moov", cat({box("mvhd", Bytes(100)), trak(stco(video)), trak(co64(audio)),
                          box("udta", stco({100, 200}))}));
}

// Writes `pieces` at their positions into a file of `size` bytes; the rest stays a hole.
void writeSparse(const std::string& path, const std::vector<std::pair<uint64_t, Bytes>>& pieces,
                 uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (const auto& [at, bytes] : pieces) {
    // The count must match the piece exactly, so a partial write fails here as well. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
  }
  // Sets the final length after the pieces are in place. The part never written reads back as
  // zeros and takes no data blocks, which is what makes inputs of several GiB affordable.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ASSERT_EQ(::close(fd), 0);
}

// Gives each test a fresh temporary folder with fixed names for input and output. Neither file
// exists until something writes it, so an absent output shows that the rewrite left none behind.
class MP4FastStartRewrite : public testing::Test {
 protected:
  std::string in() const { return dir_.file("in.mp4"); }
  std::string out() const { return dir_.file("in.mp4.faststart"); }

  // Expects `rewrite` to fail with `text`, leave the input as it was and create no output.
  void expectFailure(const Bytes& file, const std::string& text, const std::string& name = "") {
    writeFile(in(), file);
    // A rewrite that succeeds yields no text, which never equals the expected string, so an
    // unexpected success fails here too.
    EXPECT_EQ(failureOf([&] { MP4FastStart::rewrite(in(), out()); }), text) << name;
    EXPECT_EQ(readFile(in()), file) << name;
    EXPECT_FALSE(fs::exists(out())) << name;
  }

  test::TempDir dir_;
};

TEST_F(MP4FastStartRewrite, MovesTheMovieHeaderAndShiftsOffsetsIntoTheMovedData) {
  const Bytes head = ftyp();                         // [0, 32)
  const Bytes freeBox = box("free", pattern(8, 1));  // [32, 48)
  const Bytes mdat = box("mdat", pattern(1000, 2));  // [48, 1056)
  const uint64_t moovAt = 1056;
  const Bytes tail = cat({box("free", pattern(20, 3)), Bytes{9, 8, 7, 6, 5}});
  // Into ftyp, at ftyp's end, into mdat, the last byte before moov, at moov, after moov.
  const std::vector<uint32_t> video{4, 32, 56, 500, 1055, 1056, 2000};
  const std::vector<uint64_t> audio{48, 1000, 1056, 0x1'0000'0000};
  const Bytes moov = movie(video, audio);
  const uint32_t m = static_cast<uint32_t>(moov.size());

  const Bytes input = cat({head, freeBox, mdat, moov, tail});
  // Guards the hand-computed position: if a builder changed its sizes, the offsets chosen around
  // 1056 would no longer test the borders they are meant for.
  ASSERT_EQ(input.size(), moovAt + m + tail.size());
  writeFile(in(), input);

  EXPECT_TRUE(MP4FastStart::rewrite(in(), out()));

  // The movie header is 600 bytes and lands at 32, so the bytes of [32, 1056) move up by 600: 32
  // becomes 632 and 1055 becomes 1655. The offsets 4, 1056, 2000 and 2^32 lie outside that range
  // and keep their values. Data behind the old header does not move, because the file as a whole
  // keeps its length.
  const Bytes expectedMoov = movie({4, 32 + m, 56 + m, 500 + m, 1055 + m, 1056, 2000},
                                   {48 + m, 1000 + m, 1056, 0x1'0000'0000});
  EXPECT_EQ(readFile(out()), cat({head, expectedMoov, freeBox, mdat, tail}));
  EXPECT_EQ(readFile(in()), input);
  const MP4Layout layout(out());
  // The five stray bytes at the end are too few for a box header, so they count neither as a box
  // nor as a problem.
  EXPECT_TRUE(layout.problems.empty());
  EXPECT_EQ(layout.types(), (std::vector<std::string>{"ftyp", "moov", "free", "mdat", "free"}));
}

TEST_F(MP4FastStartRewrite, GivesAMovieHeaderThatRanToTheEndItsSize) {
  const Bytes mdat = box("mdat", pattern(300, 4));
  const Bytes content = cat({box("mvhd", Bytes(100)), trak(stco({40, 200}))});
  writeFile(in(), cat({ftyp(), mdat, boxToEnd("moov", content)}));

  EXPECT_TRUE(MP4FastStart::rewrite(in(), out()));

  // A size field of 0 means "up to the end", which would swallow the media data once the header
  // stands in front of it. The moved box therefore has to carry its real size, 8 bytes of header
  // plus the content.
  const uint32_t m = static_cast<uint32_t>(8 + content.size());
  const Bytes moved = box("moov", cat({box("mvhd", Bytes(100)), trak(stco({40 + m, 200 + m}))}));
  EXPECT_EQ(readFile(out()), cat({ftyp(), moved, mdat}));
}

TEST_F(MP4FastStartRewrite, KeepsA64BitSizedMdat) {
  const Bytes mdat = box64("mdat", pattern(64, 5));
  // Offset 48 is the first media byte: 32 bytes of ftyp, then the 16-byte header of a box with a
  // 64-bit size.
  writeFile(in(), cat({ftyp(), mdat, box("moov", trak(co64({48})))}));
  EXPECT_TRUE(MP4FastStart::rewrite(in(), out()));
  // A co64 entry takes 8 bytes whatever it holds, so a header built around 0 has the right size.
  // That is 212 bytes, and the entry becomes 260.
  const Bytes moved = box("moov", trak(co64({48 + box("moov", trak(co64({0}))).size()})));
  EXPECT_EQ(readFile(out()), cat({ftyp(), moved, mdat}));
}

TEST_F(MP4FastStartRewrite, LeavesAFastStartFileAlone) {
  const Bytes moov = movie({40}, {});
  // Being fragmented is no failure when moov already comes first. The same kind of file with moov
  // behind the media data is refused, as the failure cases further down show.
  const std::pair<const char*, Bytes> cases[] = {
      {"moov before mdat", cat({ftyp(), moov, box("mdat", Bytes(50))})},
      {"moov without mdat", cat({ftyp(), box("free"), moov})},
      {"fragmented, moov first",
       cat({ftyp(), moov, box("moof"), box("mdat", Bytes(9)), box("moof"), box("mdat")})},
  };
  for (const auto& [name, file] : cases) {
    writeFile(in(), file);
    // A false result means there was nothing to do. It differs from a failure, which throws, but
    // in both cases no output file is left.
    EXPECT_FALSE(MP4FastStart::rewrite(in(), out())) << name;
    EXPECT_FALSE(fs::exists(out())) << name;
    EXPECT_EQ(readFile(in()), file) << name;
  }
}

// The sample table path down to `table`, with nothing else in it.
Bytes tableOnly(const Bytes& table) {
  // Puts exactly five 8-byte headers before the table, so the table starts at byte 40 and its own
  // header is followed by the content under test.
  return box("moov", box("trak", box("mdia", box("minf", box("stbl", table)))));
}

TEST_F(MP4FastStartRewrite, RefusesFilesItCannotRewrite) {
  const Bytes mdat = box("mdat", Bytes(40));
  // Texts that begin with "unreadable" carry a problem found by the layout scan; the others come
  // from later checks. Positions inside moov count from the start of that box and not of the file:
  // 8 for its header plus 8 for an empty mvhd gives 16. In the last case the table declares three
  // entries but holds two.
  const std::pair<Bytes, std::string> cases[] = {
      {{}, "unreadable: empty file"},
      {cat({ftyp(), be(100, 4), text("mdat")}),
       "unreadable: mdat box runs past the end of the file"},
      {cat({ftyp(), be(3, 4), text("mdat")}), "unreadable: bad box size at 32"},
      {cat({ftyp(), mdat, box("moov"), box("moof"), box("mdat")}), "the file is still fragmented"},
      {cat({box("free"), ftyp(), mdat, box("moov")}), "no ftyp box first"},
      {cat({ftyp(), mdat}), "no moov box"},
      {cat({ftyp(), mdat, box("moov", cat({box("mvhd"), be(5, 4), text("trak")}))}),
       "bad box inside moov at 16"},
      // A track claiming more bytes than its movie header holds.
      {cat({ftyp(), mdat, be(24, 4), text("moov"), be(100, 4), text("trak"), Bytes(8)}),
       "bad box inside moov at 8"},
      {cat({ftyp(), mdat, tableOnly(box("stco", Bytes(7)))}), "short stco"},
      {cat({ftyp(), mdat, tableOnly(box("co64", cat({be(0, 4), be(3, 4), be(1, 8), be(2, 8)})))}),
       "short co64 table"},
  };
  for (const auto& [file, text] : cases) {
    expectFailure(file, text, text);
  }
}

TEST_F(MP4FastStartRewrite, ReportsAMissingInput) {
  EXPECT_EQ(failureOf([&] { MP4FastStart::rewrite(in(), out()); }),
            "unreadable: cannot open the file");
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(MP4FastStartRewrite, CannotCreateTheOutput) {
  const Bytes file = cat({ftyp(), box("mdat", Bytes(40)), movie({40}, {40})});
  writeFile(in(), file);
  // Opening the output over the input would destroy the recording before it is read. Comparing the
  // path strings is not enough to prevent that, since the last case reaches the same file through
  // an extra "./".
  const std::pair<const char*, std::string> cases[] = {
      {"folder missing", dir_.file("missing/out.mp4")},
      {"the input itself", in()},
      {"the input by another path", dir_.path() + "/./in.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf([&] { MP4FastStart::rewrite(in(), c.second); }),
              "cannot create the output file")
        << c.first;
    EXPECT_EQ(readFile(in()), file) << c.first;
  }
  // A missing parent folder is an error and is not created on the way.
  EXPECT_FALSE(fs::exists(dir_.file("missing")));
}

TEST_F(MP4FastStartRewrite, ReplacesWhateverIsAtTheOutput) {
  const Bytes file = cat({ftyp(), box("mdat", Bytes(40)), movie({40}, {40})});
  writeFile(in(), file);
  // A stale longer file, then a symbolic link: the link is replaced, its target not written.
  writeFile(out(), Bytes(10'000, 0xaa));
  ASSERT_TRUE(MP4FastStart::rewrite(in(), out()));
  // The rewrite only reorders boxes, so the output is as long as the input, 632 bytes here. Any
  // remainder of the 10,000 stale bytes would show in the size.
  EXPECT_EQ(readFile(out()).size(), file.size());

  const Bytes other(100, 0xbb);
  writeFile(dir_.file("other"), other);
  // Creating a symbolic link fails when the path is taken, so the output of the first round has to
  // go.
  fs::remove(out());
  fs::create_symlink(dir_.file("other"), out());
  ASSERT_TRUE(MP4FastStart::rewrite(in(), out()));
  EXPECT_FALSE(fs::is_symlink(out()));
  EXPECT_EQ(readFile(out()).size(), file.size());
  EXPECT_EQ(readFile(dir_.file("other")), other);
}

TEST_F(MP4FastStartRewrite, RemovesTheOutputWhenWritingFails) {
  // A file-size limit makes the write of the media data fail (EFBIG) half way through.
  const Bytes file = cat({ftyp(), box("mdat", pattern(20'000, 6)), movie({40, 5000}, {40})});
  writeFile(in(), file);
  struct sigaction ignore {
  }, old{};
  // By default SIGXFSZ ends the process. With the signal ignored, the write that crosses the limit
  // returns EFBIG instead and the rewrite can react to it.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
  // limit, which makes the restore below possible. The first 588 bytes, ftyp and movie header, fit
  // under 4096; the 20,008 bytes of mdat do not.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::optional<std::error_code> error;
  // The error is kept for later instead of being checked here, so that the limit and the signal
  // handler, which apply to the whole process, are restored before any expectation reports.
  try {
    MP4FastStart::rewrite(in(), out());
  } catch (const std::system_error& e) {
    error = e.code();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);
  // Error codes are equal only when both number and category match. The thrown code must therefore
  // belong to the generic category, not just hold EFBIG.
  EXPECT_EQ(error, std::make_error_code(std::errc::file_too_large));
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_EQ(readFile(in()), file);
}

TEST_F(MP4FastStartRewrite, MovieHeaderSizeLimit) {
  // Sparse files: only the headers take space. The accepted movie header is all zeros after a
  // child whose size is too small, so the rewrite stops right after reading it.
  const Bytes head = cat({ftyp(), box("mdat", Bytes(8))});
  for (const uint64_t size :
       {MP4FastStart::kMaxMovieHeaderSize, MP4FastStart::kMaxMovieHeaderSize + 1}) {
    // The size goes into a 32-bit field, so this test needs the limit plus one to stay below 2^32.
    // The child claims 4 bytes, less than its own 8-byte header.
    const Bytes moovHeader = cat({be(size, 4), text("moov"), be(4, 4), text("trak")});
    writeSparse(in(), {{0, head}, {head.size(), moovHeader}}, head.size() + size);
    const auto failure = failureOf([&] { MP4FastStart::rewrite(in(), out()); });
    // At the limit the complaint is about the child at position 8, which proves that the header
    // passed the size check and was read. One byte more is turned down by the size alone.
    EXPECT_EQ(failure, size == MP4FastStart::kMaxMovieHeaderSize ? "bad box inside moov at 8"
                                                                 : "moov box too large");
    EXPECT_FALSE(fs::exists(out()));
  }
}

TEST_F(MP4FastStartRewrite, RefusesAnStcoOffsetThatWouldPass4GiB) {
  // A sparse file just under 4 GiB: its last chunk, moved behind the movie header, would start
  // beyond what 32 bits can say.
  const Bytes head = ftyp();
  const uint64_t moovAt = 0xFFFF'FFE0;
  const Bytes mdatHeader = cat({be(1, 4), text("mdat"), be(moovAt - head.size(), 8)});
  // The first entry is the first media byte, 32 + 16 = 48. The second is the last byte before
  // moov. The movie header is 64 bytes long, so that entry would become 0xFFFF'FFDF + 0x40 =
  // 0x1'0000'001F, which needs 33 bits.
  const Bytes moov = tableOnly(stco({48, 0xFFFF'FFDF}));
  writeSparse(in(), {{0, head}, {head.size(), mdatHeader}, {moovAt, moov}}, moovAt + moov.size());
  EXPECT_EQ(failureOf([&] { MP4FastStart::rewrite(in(), out()); }), "chunk offset overflows stco");
  EXPECT_FALSE(fs::exists(out()));
  // Only the length is compared, because reading the contents back would take more than 4 GiB of
  // memory.
  EXPECT_EQ(fs::file_size(in()), moovAt + moov.size());
}

TEST(MP4FastStartShift, PatchesOnlyOffsetsInTheMovedRange) {
  // Offsets in [from, to) grow by `by`; the others have to come out unchanged.
  struct Case {
    const char* name;
    Bytes table, expected;
    uint64_t from, to, by;
  };
  // In the first case 100 and 199 move while 99 and 200 stay, so `from` is inside the range and
  // `to` is not. The second ends on the largest value that stco can hold, 0xFFFF'FF00 + 0xFF. The
  // large shift sets the top bit of a co64 entry, which is valid because entries are unsigned.
  const Case cases[] = {
      {"stco bounds", stco({99, 100, 150, 199, 200}), stco({99, 110, 160, 209, 200}), 100, 200, 10},
      {"stco reaching exactly 2^32 - 1", stco({0xFFFF'FF00}), stco({0xFFFF'FFFF}), 0, 0xFFFF'FFFF,
       0xFF},
      {"co64 past 32 bits", co64({0xFFFF'FFFF, 0x1'0000'0000, 7}),
       co64({0x1'FFFF'FFFF, 0x2'0000'0000, 7}), 0xFFFF'0000, 0x2'0000'0000, 0x1'0000'0000},
      {"co64 large shift", co64({0x10'0000'0000}), co64({0x8000'0010'0000'0000}), 1, 0x10'0000'0001,
       0x8000'0000'0000'0000},
      {"empty table", stco({}), stco({}), 0, 100, 10},
  };
  for (const auto& c : cases) {
    Bytes bytes = tableOnly(c.table);
    // Patches the buffer in place. The pair names the part of the buffer to walk, while the last
    // three arguments are about file offsets and have nothing to do with positions in it.
    MP4FastStart::shiftChunkOffsets(bytes, {0, bytes.size()}, c.from, c.to, c.by);
    EXPECT_EQ(bytes, tableOnly(c.expected)) << c.name;
  }
}

TEST(MP4FastStartShift, WalksTheContainerChainOnly) {
  // Several tracks, size-0 and 64-bit boxes inside containers, stray bytes at a container's end,
  // and stco tables off the chain (user data, metadata) that keep their value `off`.
  auto build = [](uint32_t a, uint64_t b, uint32_t c, uint32_t off) {
    // The track with size 0 must come last, since it extends to the end of moov. The 7 bytes after
    // minf are one short of a header, so the walk has to step over them and still find the next
    // track.
    return box("moov",
               cat({box("mvhd", Bytes(100)), trak(stco({a})), box("udta", stco({off})),
                    box64("trak",
                          cat({box("meta", stco({off})),
                               box("mdia", cat({box("minf", box("stbl", co64({b}))), Bytes(7)}))})),
                    boxToEnd("trak", box("mdia", box("minf", box("stbl", stco({c})))))}));
  };
  // The tables off the chain also hold 10, a value inside the shifted range [0, 1000). They would
  // turn into 15 if the walk reached them, so their staying at 10 shows that they were skipped.
  Bytes bytes = build(10, 20, 30, 10);
  MP4FastStart::shiftChunkOffsets(bytes, {0, bytes.size()}, 0, 1000, 5);
  EXPECT_EQ(bytes, build(15, 25, 35, 10));
}

TEST(MP4FastStartShift, ReportsMalformedBoxesByPosition) {
  const Bytes junk(5, 0xee);
  // The message names moov even when the bad box lies deeper: in the second case it sits in trak,
  // at 8 for free, 8 for moov and 8 for trak, which makes 24. The co64 table with 0xFFFF'FFFF
  // entries would need about 32 GiB. In the last case 0xFFFF'FFF0 + 0x10 is exactly 2^32, one more
  // than stco can hold.
  const std::pair<Bytes, std::string> cases[] = {
      {box("moov", cat({box("mvhd"), be(5, 4), text("trak")})), "bad box inside moov at 16"},
      {cat({box("free"), box("moov", box("trak", cat({be(9, 4), text("mdia")})))}),
       "bad box inside moov at 24"},
      {tableOnly(box("stco", Bytes(7))), "short stco"},
      {tableOnly(box("co64", Bytes(2))), "short co64"},
      {tableOnly(box("stco", cat({be(0, 4), be(2, 4), be(1, 4)}))), "short stco table"},
      {tableOnly(box("co64", cat({be(0, 4), be(0xFFFF'FFFF, 4), be(1, 8)}))), "short co64 table"},
      {tableOnly(stco({0xFFFF'FFF0})), "chunk offset overflows stco"},
  };
  for (const auto& [bytes, text] : cases) {
    // The call writes into its buffer and the cases are const, so each one works on a copy.
    Bytes copy = bytes;
    EXPECT_EQ(failureOf([&] {
                MP4FastStart::shiftChunkOffsets(copy, {0, copy.size()}, 0, 0xFFFF'FFFF, 0x10);
              }),
              text);
  }
  // Positions are within the whole buffer, also when the range starts later.
  Bytes shifted = cat({junk, box("moov", cat({box("mvhd"), be(5, 4), text("trak")}))});
  // The 5 junk bytes count as well: 5 + 8 for the moov header + 8 for mvhd = 21.
  EXPECT_EQ(failureOf([&] {
              MP4FastStart::shiftChunkOffsets(shifted, {junk.size(), shifted.size()}, 0, 1, 1);
            }),
            "bad box inside moov at 21");
}

TEST(MP4FastStartShift, SurvivesDeepNesting) {
  // A million nested tracks: walked without recursion, the stco at the bottom still patched.
  constexpr size_t kDepth = 1'000'000;
  // The table sits directly in the innermost trak, without mdia, minf or stbl. The walk enters the
  // container types wherever they occur and does not insist on their usual order.
  const Bytes table = stco({40});
  Bytes bytes(kDepth * 8 + table.size());
  for (size_t i = 0; i < kDepth; ++i) {
    // Box i starts at i * 8 and its size reaches to the end of the buffer, so all million boxes
    // share one end.
    const Bytes header = cat({be(bytes.size() - i * 8, 4), text("trak")});
    std::copy(header.begin(), header.end(), &bytes[i * 8]);
  }
  std::copy(table.begin(), table.end(), &bytes[kDepth * 8]);
  MP4FastStart::shiftChunkOffsets(bytes, {0, bytes.size()}, 0, 100, 1);
  EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), be(41, 4));

  // Nesting whose ends differ at every level: each box ends in 7 stray bytes.
  constexpr size_t kLevels = 100'000;
  Bytes staggered(kLevels * 15 + table.size());
  for (size_t i = 0; i < kLevels; ++i) {
    // Box i starts 8 bytes after its parent and is 15 bytes shorter, so it ends 7 bytes earlier.
    // The innermost one starts at 799,992 and ends at 800,027, which leaves room for the 20-byte
    // table and 7 stray bytes.
    const Bytes header = cat({be(staggered.size() - i * 15, 4), text("trak")});
    std::copy(header.begin(), header.end(), &staggered[i * 8]);
  }
  std::copy(table.begin(), table.end(), &staggered[kLevels * 8]);
  MP4FastStart::shiftChunkOffsets(staggered, {0, staggered.size()}, 0, 100, 1);
  // The entry follows the table's 8-byte header, 4 bytes of version and flags and the 4-byte
  // count. It is no longer at the end of the buffer, where the stray bytes of the outer boxes lie.
  EXPECT_EQ(Bytes(staggered.begin() + kLevels * 8 + 16, staggered.begin() + kLevels * 8 + 20),
            be(41, 4));
}

TEST(MP4FastStartCopy, AppendsRangesAcrossBlocks) {
  test::TempDir dir;
  const size_t block = MP4FastStart::kCopyBlockSize;
  const Bytes source = pattern(2 * block + 1000, 9);
  writeFile(dir.file("in"), source);
  const int in = ::open(dir.file("in").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  // Two whole blocks and a partial one, then a range inside one block, then nothing.
  MP4FastStart::copy(in, out, 3, 2 * block + 900);
  // Starts before the end of the previous range, so each call must read from its own start
  // position, while the output continues where the last call stopped.
  MP4FastStart::copy(in, out, 10, 20);
  MP4FastStart::copy(in, out, 50, 50);
  // An end before the start copies nothing. Taken as an unsigned length, 40 - 60 would be close to
  // 2^64.
  MP4FastStart::copy(in, out, 60, 40);
  // Two whole blocks are copied; the third comes up one byte short and is not written.
  EXPECT_EQ(failureOf([&] { MP4FastStart::copy(in, out, 0, source.size() + 1); }), "short read");
  // The start is beyond what a signed 64-bit file offset can hold. The error comes from the system
  // and not as a Failure, so failureOf cannot be used.
  EXPECT_THROW(MP4FastStart::copy(in, out, UINT64_MAX - 1, UINT64_MAX), std::system_error);
  ASSERT_EQ(::close(out), 0);
  ASSERT_EQ(::close(in), 0);
  Bytes expected(source.begin() + 3, source.begin() + 2 * block + 900);
  expected.insert(expected.end(), source.begin() + 10, source.begin() + 20);
  expected.insert(expected.end(), source.begin(), source.begin() + 2 * block);
  EXPECT_EQ(readFile(dir.file("out")), expected);
}

// Real recordings made with the ffmpeg tool: H.264 (libx264) and AAC, movie header at the end.
class MP4FastStartFfmpeg : public MP4FastStartRewrite {
 protected:
  // Skipping in SetUp keeps the test body from running, so the tests below can rely on ffmpeg.
  void SetUp() override {
    if (!test::haveProgram("ffmpeg")) {
      GTEST_SKIP() << "ffmpeg is not installed";
    }
  }

  void makeMovie(const std::string& path, int audioTracks, const std::vector<std::string>& flags) {
    std::vector<std::string> argv{"ffmpeg", "-v",    "error", "-y",
                                  "-f",     "lavfi", "-i",    "testsrc=size=160x120:rate=25"};
    for (int i = 0; i < audioTracks; ++i) {
      // Each track gets its own tone, 440 Hz and then 880 Hz, so tracks that were mixed up would
      // give different checksums.
      argv.insert(argv.end(),
                  {"-f", "lavfi", "-i",
                   "sine=frequency=" + std::to_string(440 * (i + 1)) + ":sample_rate=48000"});
    }
    argv.insert(argv.end(), {"-t", "1", "-map", "0:v"});
    for (int i = 0; i < audioTracks; ++i) {
      // Input 0 is the picture, which puts the first audio source at input 1.
      argv.insert(argv.end(), {"-map", std::to_string(i + 1) + ":a"});
    }
    argv.insert(argv.end(),
                {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(path);
    const auto result = test::run(argv);
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }

  // Checksums of every decoded frame and of every packet as stored, for all tracks.
  std::string checksums(const std::string& path) {
    std::string all;
    // Decoded frames (the default framemd5 codecs), then the packets untouched.
    for (const bool copy : {false, true}) {
      std::vector<std::string> argv{"ffmpeg", "-v", "error", "-i", path, "-map", "0"};
      if (copy) {
        argv.insert(argv.end(), {"-c", "copy"});
      }
      // The framemd5 format prints one checksum per frame or packet. The lone dash sends the list
      // to standard output, where it is collected.
      argv.insert(argv.end(), {"-f", "framemd5", "-"});
      const auto result = test::run(argv);
      EXPECT_EQ(result.exitCode, 0) << result.err;
      // At log level "error" a clean run prints nothing, so a complaint about a damaged file fails
      // the test even when ffmpeg exits with 0.
      EXPECT_EQ(result.err, "");
      all += result.out;
    }
    return all;
  }
};

TEST_F(MP4FastStartFfmpeg, RewrittenRecordingsPlayTheSame) {
  for (const int audioTracks : {1, 2}) {
    SCOPED_TRACE(std::to_string(audioTracks) + " audio tracks");
    makeMovie(in(), audioTracks, {});
    const Bytes input = readFile(in());
    // Makes sure ffmpeg put the header at the end; otherwise the rewrite would have nothing to do.
    ASSERT_FALSE(MP4Layout(in()).fastStart());

    ASSERT_TRUE(MP4FastStart::rewrite(in(), out()));

    const MP4Layout layout(out());
    EXPECT_TRUE(layout.problems.empty());
    ASSERT_GE(layout.boxes.size(), 2u);
    EXPECT_EQ(layout.types()[0], "ftyp");
    EXPECT_EQ(layout.types()[1], "moov");
    EXPECT_EQ(layout.fileSize, input.size());
    const std::string expected = checksums(in());
    // Looks for a line of the framemd5 header first, because two empty results would also compare
    // equal.
    EXPECT_NE(expected.find("#stream#"), std::string::npos);
    EXPECT_EQ(checksums(out()), expected);
    EXPECT_EQ(readFile(in()), input);
    fs::remove(out());
  }
}

TEST_F(MP4FastStartFfmpeg, LeavesFastStartAndFragmentedRecordingsAlone) {
  // The first flag makes ffmpeg move the header to the front itself. The second writes an empty
  // moov first and the media in fragments behind it.
  for (const char* flags : {"+faststart", "frag_keyframe+empty_moov"}) {
    makeMovie(in(), 1, {"-movflags", flags});
    EXPECT_FALSE(MP4FastStart::rewrite(in(), out())) << flags;
    EXPECT_FALSE(fs::exists(out())) << flags;
  }
}

}  // namespace
}  // namespace qh
