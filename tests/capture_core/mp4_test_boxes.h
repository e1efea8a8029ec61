// Builds small ISO base media files byte by byte for the MP4 layout and fast-start tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qh::test::mp4 {

using Bytes = std::vector<uint8_t>;

inline Bytes be(uint64_t v, int width) {
  Bytes out(width);
  for (int i = width; i-- > 0; v >>= 8) {
    out[i] = static_cast<uint8_t>(v);
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A box with a 32-bit size.
inline Bytes box(std::string_view type, const Bytes& content = {}) {
  return cat({be(8 + content.size(), 4), text(type), content});
}

// A box with size32 = 1 and a 64-bit size.
inline Bytes box64(std::string_view type, const Bytes& content = {}) {
  return cat({be(1, 4), text(type), be(16 + content.size(), 8), content});
}

// A box with size32 = 0: "to the end of the enclosing range".
inline Bytes boxToEnd(std::string_view type, const Bytes& content = {}) {
  return cat({be(0, 4), text(type), content});
}

inline Bytes ftyp() {
  return box("ftyp", cat({text("isom"), be(512, 4), text("isomiso2avc1mp41")}));
}

// Content bytes that differ from position to position, so misplaced copies show.
inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  }
  return out;
}

template <typename T>
Bytes offsetTable(std::string_view type, const std::vector<T>& entries) {
  Bytes content = cat({be(0, 4), be(entries.size(), 4)});
  for (T v : entries) {
    Bytes e = be(v, sizeof(T));
    content.insert(content.end(), e.begin(), e.end());
  }
  return box(type, content);
}
inline Bytes stco(const std::vector<uint32_t>& entries) { return offsetTable("stco", entries); }
inline Bytes co64(const std::vector<uint64_t>& entries) { return offsetTable("co64", entries); }

// A track whose sample table ends in `table`, on the path trak > mdia > minf > stbl.
inline Bytes trak(const Bytes& table) {
  return box(
      "trak",
      cat({box("tkhd", Bytes(84)),
           box("mdia", cat({box("mdhd", Bytes(24)),
                            box("minf", box("stbl", cat({box("stsd", Bytes(16)), table})))}))}));
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) {
    throw std::runtime_error("cannot write " + path);
  }
}

inline Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    throw std::runtime_error("cannot read " + path);
  }
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace qh::test::mp4
