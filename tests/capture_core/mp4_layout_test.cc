/*
 * Checks how MP4Layout reads the top level of a file: first the parsing of a single box header
 * from bytes in memory, then the scan of whole files written to a temporary folder. The scan
 * reports what it finds in its fields and does not throw, so the tests compare the boxes, the
 * problem texts and the file size. The last test builds files from empty boxes in varying order,
 * because the judgements about a layout rest on the box types and their order alone.
 */
#include "capture_core/mp4_layout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/capture_core/mp4_test_boxes.h"
#include "tests/support/subprocess.h"

namespace qh {
namespace {

using namespace test::mp4;

TEST(MP4LayoutHeader, ParsesEachSizeForm) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint64_t at, limit;
    std::optional<MP4Box> expected;
  };
  // An MP4Box lists type, position, total size and header size. The second argument is where the
  // header stands and the third is the end of the enclosing range, which matters only for size 0:
  // 1040 - 40 gives 1000, while 47 - 40 leaves 7, too few for a header. A stated size beyond the
  // limit is still returned, so the caller has to check it. The UTF-8 literal is split because
  // "bc" would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"32-bit size", box("free", Bytes(4)), 100, 1000, MP4Box{"free", 100, 12, 8}},
      {"extra bytes are not looked at", cat({box("mdat"), Bytes(20, 0xff)}), 0, 99,
       MP4Box{"mdat", 0, 8, 8}},
      {"64-bit size", cat({be(1, 4), text("mdat"), be(0x1'0000'0010, 8)}), 8, 8,
       MP4Box{"mdat", 8, 0x1'0000'0010, 16}},
      {"64-bit size without its 8 bytes", cat({be(1, 4), text("mdat"), be(0, 4)}), 0, 99,
       std::nullopt},
      {"size 0 runs to the limit", boxToEnd("mdat"), 40, 1040, MP4Box{"mdat", 40, 1000, 8}},
      {"size 0 at the limit", boxToEnd("mdat"), 40, 40, std::nullopt},
      {"size 0 leaving less than a header", boxToEnd("mdat"), 40, 47, std::nullopt},
      {"size below the header", cat({be(7, 4), text("free")}), 0, 99, std::nullopt},
      {"64-bit size below its header", cat({be(1, 4), text("free"), be(15, 8)}), 0, 99,
       std::nullopt},
      {"64-bit size of exactly its header", cat({be(1, 4), text("free"), be(16, 8)}), 0, 99,
       MP4Box{"free", 0, 16, 16}},
      {"fewer than 8 bytes", Bytes{0, 0, 0, 8, 'f', 'r', 'e'}, 0, 99, std::nullopt},
      {"type not UTF-8", cat({be(8, 4), Bytes{'a', 0xff, 'b', 'c'}}), 0, 99,
       MP4Box{"a\xEF\xBF\xBD"
              "bc",
              0, 8, 8}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MP4Layout::header(c.bytes, c.at, c.limit), c.expected) << c.name;
  }
}

// Both lists must match exactly and in order. A file can have boxes and problems at once, since
// the scan keeps what it found before it stopped.
struct ScanCase {
  const char* name;
  Bytes file;
  std::vector<MP4Box> boxes;
  std::vector<std::string> problems;
};

TEST(MP4LayoutScan, ListsTopLevelBoxesAndProblems) {
  const Bytes f = ftyp();  // 32 bytes
  // A box that is too long is listed with the size it claims, up to UINT64_MAX, where adding its
  // position would wrap around. A bad size leaves no way to find the next box, so the moov behind
  // it is not listed. Fewer than 8 bytes count as an empty file, although fileSize still gives 7.
  const ScanCase cases[] = {
      {"ordinary file",
       cat({f, box("free"), box("mdat", Bytes(100)), box("moov", box("mvhd", Bytes(92)))}),
       {{"ftyp", 0, 32, 8}, {"free", 32, 8, 8}, {"mdat", 40, 108, 8}, {"moov", 148, 108, 8}},
       {}},
      {"7 stray bytes after the last box",
       cat({f, box("moov"), Bytes(7, 0xee)}),
       {{"ftyp", 0, 32, 8}, {"moov", 32, 8, 8}},
       {}},
      {"64-bit size",
       cat({f, box64("mdat", Bytes(10))}),
       {{"ftyp", 0, 32, 8}, {"mdat", 32, 26, 16}},
       {}},
      {"size 0 runs to the end of the file",
       cat({f, boxToEnd("mdat", Bytes(50))}),
       {{"ftyp", 0, 32, 8}, {"mdat", 32, 58, 8}},
       {}},
      {"box running past the end is listed",
       cat({f, be(1000, 4), text("mdat"), Bytes(10)}),
       {{"ftyp", 0, 32, 8}, {"mdat", 32, 1000, 8}},
       {"mdat box runs past the end of the file"}},
      {"64-bit size far past the end",
       cat({f, be(1, 4), text("mdat"), be(UINT64_MAX, 8)}),
       {{"ftyp", 0, 32, 8}, {"mdat", 32, UINT64_MAX, 16}},
       {"mdat box runs past the end of the file"}},
      {"size below the header stops the scan",
       cat({f, be(4, 4), text("free"), box("moov")}),
       {{"ftyp", 0, 32, 8}},
       {"bad box size at 32"}},
      {"64-bit size cut off by the end of the file",
       cat({f, be(1, 4), text("mdat"), be(0, 4)}),
       {{"ftyp", 0, 32, 8}},
       {"bad box size at 32"}},
      {"empty file", {}, {}, {"empty file"}},
      {"only stray bytes", Bytes(7, 1), {}, {"empty file"}},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.file("scan.mp4");
    writeFile(path, c.file);
    const MP4Layout layout(path);
    EXPECT_EQ(layout.boxes, c.boxes) << c.name;
    EXPECT_EQ(layout.problems, c.problems) << c.name;
    EXPECT_EQ(layout.fileSize, c.file.size()) << c.name;
  }
}

TEST(MP4LayoutScan, MissingFileCannotBeOpened) {
  test::TempDir dir;
  // A missing file does not make the constructor throw; the problem list is the only sign of it,
  // so callers have to look there.
  const MP4Layout layout(dir.file("missing.mp4"));
  EXPECT_TRUE(layout.boxes.empty());
  EXPECT_EQ(layout.problems, std::vector<std::string>{"cannot open the file"});
  EXPECT_EQ(layout.fileSize, 0u);
}

TEST(MP4LayoutScan, UnreadableHeaderIsReported) {
  // A folder opens, but reading it fails.
  test::TempDir dir;
  const MP4Layout layout(dir.path());
  // With a size below 8 the scan would report an empty file and never try to read a header, so the
  // case under test would not occur.
  if (layout.fileSize < 8) {
    GTEST_SKIP() << "this file system gives folders no size to seek to";
  }
  EXPECT_TRUE(layout.boxes.empty());
  EXPECT_EQ(layout.problems, std::vector<std::string>{"unreadable box header at 0"});
}

TEST(MP4LayoutScan, StopsSilentlyAfterTheBoxLimit) {
  Bytes file;
  // One box more than the limit, each 8 bytes long, so box i starts at 8 * i.
  for (size_t i = 0; i < MP4Layout::kMaxBoxes + 1; ++i) {
    Bytes b = box("free");
    file.insert(file.end(), b.begin(), b.end());
  }
  test::TempDir dir;
  writeFile(dir.file("many.mp4"), file);
  const MP4Layout layout(dir.file("many.mp4"));
  EXPECT_EQ(layout.boxes.size(), MP4Layout::kMaxBoxes);
  EXPECT_EQ(layout.boxes.back(), (MP4Box{"free", 8 * (MP4Layout::kMaxBoxes - 1), 8, 8}));
  // Reaching the limit is not reported, so an empty problem list does not prove that the whole
  // file was listed.
  EXPECT_TRUE(layout.problems.empty());
}

TEST(MP4LayoutScan, JudgesTheLayout) {
  struct Case {
    std::vector<std::string> types;
    bool startsWithFtyp, fragmented, fastStart;
  };
  // Only the first moov and the first mdat decide about fast start: a second moov behind the data
  // changes nothing, and without mdat a moov is enough. A file with no moov is not fast start. One
  // moof makes a file fragmented, whichever way the other answers go.
  const Case cases[] = {
      {{"ftyp", "moov", "mdat"}, true, false, true},
      {{"ftyp", "free", "mdat", "moov"}, true, false, false},
      {{"ftyp", "moov"}, true, false, true},
      {{"ftyp", "mdat"}, true, false, false},
      {{"ftyp", "moov", "moof", "mdat", "moof", "mdat", "mfra"}, true, true, true},
      {{"ftyp", "mdat", "moov", "moof"}, true, true, false},
      {{"mdat", "moov", "moov"}, false, false, false},
      {{"free", "moov", "mdat", "moov"}, false, false, true},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    Bytes file;
    for (const auto& type : c.types) {
      Bytes b = box(type);
      file.insert(file.end(), b.begin(), b.end());
    }
    writeFile(dir.file("judge.mp4"), file);
    const MP4Layout layout(dir.file("judge.mp4"));
    const std::string name = testing::PrintToString(c.types);
    EXPECT_EQ(layout.types(), c.types) << name;
    EXPECT_EQ(layout.startsWithFtyp(), c.startsWithFtyp) << name;
    EXPECT_EQ(layout.fragmented(), c.fragmented) << name;
    EXPECT_EQ(layout.fastStart(), c.fastStart) << name;
  }
}

}  // namespace
}  // namespace qh
