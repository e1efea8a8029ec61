// SHA-256 (Nettle) behind a table of its own library, which the file hash loads the first time it
// runs: a recording maps Nettle only once its file is finished, not while it records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qh::sha256_hash {

// One hash in progress (Nettle's context), owned by the library.
struct State;

inline constexpr std::size_t kDigestSize = 32;

struct Table {
  const char* version;
  // Null when out of memory.
  State* (*create)();
  void (*destroy)(State* state);
  void (*update)(State* state, const uint8_t* bytes, std::size_t size);
  // The digest of everything given so far, kDigestSize bytes; the state starts over.
  void (*digest)(State* state, uint8_t* out);
};

// The file name, beside libqh_capture_core.so, and the symbol it exports its table by.
inline constexpr char kLibraryFile[] = "libqh_sha256.so";
inline constexpr char kTableSymbol[] = "qh_sha256_table";

}  // namespace qh::sha256_hash
