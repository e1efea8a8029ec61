// The recording's WAV file: a pure header builder and the writer that owns the open file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "capture_core/sample_rate.h"

namespace qh {

// A file-system failure: what() is "<path>: <system description>" (strerror text).
struct FileError : std::runtime_error {
  FileError(const std::filesystem::path& path, int errorNumber);
  FileError(const std::filesystem::path& path, const std::string& description);
  int errorNumber = 0;
};

namespace WavHeader {
inline constexpr std::size_t size = 44;
// The canonical 44-byte PCM header. The two size fields saturate to 0 ... 2^32 - 1 instead of
// wrapping, so a very long recording stays readable up to the limit.
std::array<uint8_t, size> make(int64_t sampleRate, int64_t channels, int64_t bitsPerSample,
                               int64_t dataBytes);
}  // namespace WavHeader

// The open file under the writer. Each call throws FileError on failure. Appends go to the end;
// writeAt leaves the append position alone, so a failed header rewrite can never make the next
// append land inside the header. A failed append may leave part of its bytes in the file;
// truncate cuts the file to a length and moves the append position there.
class WavFileIo {
 public:
  virtual ~WavFileIo() = default;
  virtual void append(std::span<const uint8_t> bytes) = 0;
  virtual void writeAt(int64_t offset, std::span<const uint8_t> bytes) = 0;
  virtual void truncate(int64_t length) = 0;
  virtual void sync() = 0;
  virtual void close() = 0;
};

// Creates (or empties) the file at a path and opens it for writing.
using WavFileOpener = std::function<std::unique_ptr<WavFileIo>(const std::filesystem::path&)>;

// The POSIX opener: the file opened and locked as an OutputFile, then emptied; unbuffered
// write/pwrite, fsync on finish.
std::unique_ptr<WavFileIo> openPosixWavFile(const std::filesystem::path& path);

// 2 channels, 16-bit PCM. Used only from the session's writer queue: not thread-safe.
class StereoWavWriter {
 public:
  // Creates missing parent folders, replaces any existing file with an empty-data header.
  StereoWavWriter(std::filesystem::path wavPath, SampleRate sampleRate,
                  const WavFileOpener& opener = openPosixWavFile);
  ~StereoWavWriter();
  StereoWavWriter(const StereoWavWriter&) = delete;
  StereoWavWriter& operator=(const StereoWavWriter&) = delete;

  // Whole stereo frames (a multiple of 4 bytes). On failure framesWritten stays unchanged and
  // the file is cut back to the header and the frames counted, so it never holds bytes the
  // header does not account for.
  void append(std::span<const uint8_t> bytes);
  // Rewrites the header in place for the frames written so far.
  void updateHeader();
  // Final header, fsync, close. Runs at most once: a second call does nothing, even after a
  // failed first one.
  void finalize();

  const std::filesystem::path& wavPath() const { return wavPath_; }
  SampleRate sampleRate() const { return sampleRate_; }
  int64_t framesWritten() const { return framesWritten_; }
  int64_t dataBytes() const { return framesWritten_ * 4; }

  // SHA-256 of any file as 64 lowercase hex digits, read in 64 KiB pieces.
  static std::string sha256Hex(const std::filesystem::path& path);

 private:
  std::filesystem::path wavPath_;
  SampleRate sampleRate_;
  int64_t framesWritten_ = 0;
  std::unique_ptr<WavFileIo> file_;
  bool finalized_ = false;
};

}  // namespace qh
