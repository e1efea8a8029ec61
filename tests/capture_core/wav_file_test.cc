/*
 * Checks the WAV header builder, the stereo writer and the SHA-256 helper against real files in a
 * temporary folder. The writer puts a 44-byte header down first, appends sample data behind it,
 * and brings the size fields up to date only in updateHeader() or finalize(). Several tests read
 * the file while the writer is still open, so appended bytes must have reached the file by the
 * time append() returns.
 */
#include "capture_core/wav_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/subprocess.h"

namespace qh {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The bytes are widened before shifting: a uint8_t would otherwise be promoted to int, and a top
// byte of 0x80 or more would be shifted into the sign bit.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

TEST(WavHeader, Layout) {
  const Bytes expected{0x52, 0x49, 0x46, 0x46, 0x24, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56,
                       0x45, 0x66, 0x6D, 0x74, 0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00,
                       0x02, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0xFA, 0x00, 0x00, 0x04,
                       0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00};
  const auto h16 = WavHeader::make(16000, 2, 16, 0);
  EXPECT_EQ(Bytes(h16.begin(), h16.end()), expected);
  const auto h48 = WavHeader::make(48000, 2, 16, 0);
  EXPECT_EQ(Bytes(h48.begin() + 24, h48.begin() + 32),
            (Bytes{0x80, 0xBB, 0x00, 0x00, 0x00, 0xEE, 0x02, 0x00}));
}

// The field at offset 4 is the data size plus 36, the one at offset 40 the data size, and the two
// are clamped separately. 4,294,967,259 + 36 just reaches the 32-bit maximum; one byte more
// saturates the first field while the second stays exact. The sum uses the unclamped value, so -10
// gives 26 and 0. INT64_MAX shows that adding 36 must not overflow.
TEST(WavHeader, SizeFieldsSaturate) {
  struct Case {
    int64_t dataBytes;
    uint32_t riff;
    uint32_t data;
  };
  const Case cases[] = {{4'294'967'259, 4'294'967'295, 4'294'967'259},
                        {4'294'967'260, 4'294'967'295, 4'294'967'260},
                        {5'000'000'000, 4'294'967'295, 4'294'967'295},
                        {-10, 26, 0},
                        {-100, 0, 0},
                        {INT64_MAX, 4'294'967'295, 4'294'967'295}};
  for (const Case& c : cases) {
    const auto h = WavHeader::make(48000, 2, 16, c.dataBytes);
    EXPECT_EQ(le32(&h[4]), c.riff) << c.dataBytes;
    EXPECT_EQ(le32(&h[40]), c.data) << c.dataBytes;
  }
}

TEST(StereoWavWriter, WritesFramesAndFinalHeader) {
  test::TempDir dir;
  const auto path = dir.file("a/b/c/out.wav");  // parent folders are created
  { std::ofstream(dir.file("old.wav")) << std::string(1000, 'x'); }
  StereoWavWriter over(dir.file("old.wav"), kRate16k);
  EXPECT_EQ(readAll(dir.file("old.wav")).size(), 44u) << "old content replaced";

  StereoWavWriter writer(path, kRate16k);
  EXPECT_EQ(readAll(path).size(), 44u);
  writer.append({});
  EXPECT_EQ(writer.framesWritten(), 0);
  Bytes frames(400);
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<uint8_t>(i);
  writer.append(frames);
  // A frame takes four bytes, two channels of 16 bits, so 400 bytes make 100 frames.
  EXPECT_EQ(writer.framesWritten(), 100);
  EXPECT_EQ(writer.dataBytes(), 400);
  writer.finalize();
  const Bytes file = readAll(path);
  ASSERT_EQ(file.size(), 444u);
  EXPECT_EQ(le32(&file[4]), 436u);
  EXPECT_EQ(le32(&file[40]), 400u);
  EXPECT_EQ(Bytes(file.begin() + 44, file.end()), frames);

  // A second finalize leaves the file alone.
  std::filesystem::remove(path);
  // The file is removed first so that a second finalize that touched the path would show, either
  // by throwing or by creating it anew.
  EXPECT_NO_THROW(writer.finalize());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StereoWavWriter, UpdateHeaderThenAppendContinuesTheData) {
  test::TempDir dir;
  const auto path = dir.file("out.wav");
  StereoWavWriter writer(path, kRate48k);
  writer.append(Bytes(8, 1));
  // Rewriting the header moves the write position to the start of the file, so it has to return to
  // the end. Otherwise the next append would overwrite the header or earlier samples. The second
  // block is expected at 44 + 8 = 52.
  writer.updateHeader();
  EXPECT_EQ(le32(&readAll(path)[40]), 8u);
  writer.append(Bytes(4, 2));
  const Bytes file = readAll(path);
  ASSERT_EQ(file.size(), 56u);
  EXPECT_EQ(file[52], 2);
  EXPECT_EQ(le32(&file[40]), 8u) << "only rewrites change the header";
}

TEST(StereoWavWriter, CreateFailureNamesThePath) {
  test::TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the folders fails whatever
  // the user's rights are.
  std::ofstream(dir.file("file")) << "x";
  try {
    StereoWavWriter writer(dir.file("file/sub/out.wav"), kRate16k);
    FAIL() << "expected a FileError";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find(dir.file("file")), std::string::npos) << e.what();
  }
  EXPECT_THROW(StereoWavWriter(dir.path(), kRate16k), FileError) << "a folder is not a file";
}

TEST(Sha256Hex, KnownDigests) {
  test::TempDir dir;
  std::ofstream(dir.file("empty"));
  EXPECT_EQ(StereoWavWriter::sha256Hex(dir.file("empty")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::ofstream(dir.file("abc")) << "abc";
  EXPECT_EQ(StereoWavWriter::sha256Hex(dir.file("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Longer than one 1 MiB read: 1 MiB + 1 of 'a', compared with a digest of the same bytes in
  // another split.
  {
    // The inner block closes the stream, which flushes it; hashing earlier could miss buffered
    // bytes.
    std::ofstream out(dir.file("big"), std::ios::binary);
    out << std::string((1 << 20) + 1, 'a');
  }
  // sha256sum prints the digest as 64 hex digits followed by the file name, hence the cut. The
  // test needs that command on the machine.
  EXPECT_EQ(StereoWavWriter::sha256Hex(dir.file("big")),
            test::run({"sha256sum", dir.file("big")}, {}).out.substr(0, 64));
  EXPECT_THROW(StereoWavWriter::sha256Hex(dir.file("missing")), FileError);
}

}  // namespace
}  // namespace qh
