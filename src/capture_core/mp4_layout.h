// The top-level box layout of an ISO base media file (ISO/IEC 14496-12, 4.2).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qh {

// One box header as found in the file.
struct MP4Box {
  std::string type;         // the four type bytes read as UTF-8 (invalid bytes become U+FFFD)
  uint64_t offset = 0;      // position of the header in the file (or in the enclosing buffer)
  uint64_t size = 0;        // including the header
  uint64_t headerSize = 0;  // 8, or 16 for a 64-bit size

  uint64_t end() const { return offset + size; }
  bool operator==(const MP4Box&) const = default;
};

// The top-level boxes of one file, in file order. A plain value; thread-compatible.
class MP4Layout {
 public:
  // At most this many top-level boxes are listed; the scan stops silently after them. A
  // recording writes two a fragment: this is a day of half-second fragments.
  static constexpr size_t kMaxBoxes = 400'000;

  // Scans `path`. Never fails: what went wrong is listed in `problems`.
  explicit MP4Layout(const std::filesystem::path& path);

  // Parses the box header in the first (up to 16) bytes of `bytes`, found at position `at` of a
  // range ending at `limit` (a size of 0 means "to the end of that range"). Nothing when the
  // bytes do not hold a whole header or the size is smaller than the header.
  static std::optional<MP4Box> header(std::span<const uint8_t> bytes, uint64_t at, uint64_t limit);

  std::vector<MP4Box> boxes;
  std::vector<std::string> problems;  // empty when the scan succeeded
  uint64_t fileSize = 0;

  std::vector<std::string> types() const;
  // The problems, joined by "; ".
  std::string problemsText() const;
  bool startsWithFtyp() const;
  // Some top-level box is a movie fragment (`moof`).
  bool fragmented() const;
  // There is a `moov`, and it comes before the first `mdat` (or there is no `mdat`).
  bool fastStart() const;
};

}  // namespace qh
