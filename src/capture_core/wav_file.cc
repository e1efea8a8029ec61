#include "capture_core/wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "base/library_table.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "capture_core/output_file.h"
#include "capture_core/sha256/sha256_hash.h"

namespace qh {

FileError::FileError(const std::filesystem::path& path, int errorNumber_)
    : std::runtime_error(path.string() + ": " + std::strerror(errorNumber_)),
      errorNumber(errorNumber_) {}

FileError::FileError(const std::filesystem::path& path, const std::string& description)
    : std::runtime_error(path.string() + ": " + description) {}

namespace WavHeader {

namespace {

uint32_t saturate32(int64_t v) {
  if (v < 0) return 0;
  if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

std::array<uint8_t, size> make(int64_t sampleRate, int64_t channels, int64_t bitsPerSample,
                               int64_t dataBytes) {
  std::array<uint8_t, size> h{};
  const int64_t blockAlign = (channels * bitsPerSample) / 8;
  std::memcpy(&h[0], "RIFF", 4);
  // dataBytes + 36 cannot overflow for any size a file can reach; saturate the sum, not the parts.
  put32(&h[4], saturate32(dataBytes > std::numeric_limits<int64_t>::max() - 36 ? dataBytes
                                                                               : dataBytes + 36));
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put32(&h[16], 16);
  put16(&h[20], 1);
  put16(&h[22], static_cast<uint16_t>(channels));
  put32(&h[24], static_cast<uint32_t>(sampleRate));
  put32(&h[28], static_cast<uint32_t>(sampleRate * blockAlign));
  put16(&h[32], static_cast<uint16_t>(blockAlign));
  put16(&h[34], static_cast<uint16_t>(bitsPerSample));
  std::memcpy(&h[36], "data", 4);
  put32(&h[40], saturate32(dataBytes));
  return h;
}

}  // namespace WavHeader

namespace {

class PosixWavFile final : public WavFileIo {
 public:
  explicit PosixWavFile(OutputFile file) : file_(std::move(file)) {}

  void append(std::span<const uint8_t> bytes) override {
    if (!writeAll(file_.fd(), bytes.data(), bytes.size())) throw FileError(file_.path(), errno);
  }
  void writeAt(int64_t offset, std::span<const uint8_t> bytes) override {
    if (!writeAllAt(file_.fd(), bytes.data(), bytes.size(), static_cast<uint64_t>(offset)))
      throw FileError(file_.path(), errno);
  }
  void truncate(int64_t length) override { file_.truncate(length); }
  void sync() override {
    if (::fsync(file_.fd()) != 0) throw FileError(file_.path(), errno);
  }
  // The lock outlives the close: no other recording may empty the file while its result (and
  // hash) is still being made.
  void close() override { file_.closeForWriting(); }

 private:
  OutputFile file_;
};

}  // namespace

std::unique_ptr<WavFileIo> openPosixWavFile(const std::filesystem::path& path) {
  // A WAV file is rewritten at its start when it is finished, so only a regular file will do;
  // it is emptied only once it is known to be ours.
  OutputFile file = OutputFile::open(path);
  file.truncate();
  return std::make_unique<PosixWavFile>(std::move(file));
}

StereoWavWriter::StereoWavWriter(std::filesystem::path wavPath, SampleRate sampleRate,
                                 const WavFileOpener& opener)
    : wavPath_(std::move(wavPath)), sampleRate_(sampleRate) {
  const auto parent = wavPath_.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw FileError(parent, ec.message());
  }
  file_ = opener(wavPath_);
  const auto header = WavHeader::make(sampleRate_.hertz(), 2, 16, 0);
  file_->append(header);
}

StereoWavWriter::~StereoWavWriter() = default;

void StereoWavWriter::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  try {
    file_->append(bytes);
  } catch (const FileError&) {
    // A full disk takes part of a write: drop that tail so the length matches the header.
    try {
      file_->truncate(static_cast<int64_t>(WavHeader::size) + dataBytes());
    } catch (const FileError&) {
      // The append's error is the one to report; readers still stop at the header's size.
    }
    throw;
  }
  framesWritten_ += static_cast<int64_t>(bytes.size() / 4);
}

void StereoWavWriter::updateHeader() {
  file_->writeAt(0, WavHeader::make(sampleRate_.hertz(), 2, 16, dataBytes()));
}

void StereoWavWriter::finalize() {
  if (finalized_) return;
  finalized_ = true;
  updateHeader();
  file_->sync();
  file_->close();
}

namespace {

// libqh_sha256.so (capture_core/sha256/), loaded by the first hash: a recording maps it only
// once its file is finished.
const sha256_hash::Table& sha256Library() {
  return loadedTable<sha256_hash::Table>(reinterpret_cast<const void*>(&sha256Library),
                                         sha256_hash::kLibraryFile, sha256_hash::kTableSymbol);
}

}  // namespace

std::string StereoWavWriter::sha256Hex(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw FileError(path, errno);
  const sha256_hash::Table& sha256 = sha256Library();
  const std::unique_ptr<sha256_hash::State, void (*)(sha256_hash::State*)> context(sha256.create(),
                                                                                   sha256.destroy);
  if (!context) throw std::bad_alloc();
  // Advice only: a failure just leaves the default readahead.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Pieces that stay in the cache between the copy out of the kernel and the hash, in a buffer
  // nobody needs zeroed.
  constexpr std::size_t kChunk = 64 << 10;
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(path, errno);
    }
    if (n == 0) break;
    sha256.update(context.get(), buffer.get(), static_cast<std::size_t>(n));
  }
  uint8_t digest[sha256_hash::kDigestSize];
  sha256.digest(context.get(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (size_t i = 0; i < sizeof digest; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

}  // namespace qh
