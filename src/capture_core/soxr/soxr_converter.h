// libsoxr behind a table of its own library, which the resampler loads the first time two rates
// differ: a recording at the sound server's own rate never maps libsoxr (nor the OpenMP runtime
// it brings). The table names libsoxr's types without its header, so that the resampler that
// loads it includes none.
#pragma once

#include <cstddef>

struct soxr;  // libsoxr's converter (soxr_t)

namespace qh::soxr_converter {

struct Table {
  const char* version;
  // A streaming converter of mono float samples (SOXR_HQ, one thread); null when libsoxr
  // refuses the rates.
  soxr* (*create)(double inputRate, double outputRate);
  void (*destroy)(soxr* converter);
  // soxr_process on float samples; null, or libsoxr's error text (soxr_error_t).
  const char* (*process)(soxr* converter, const float* in, size_t inLength, size_t* inDone,
                         float* out, size_t outLength, size_t* outDone);
};

// The file name, beside libqh_capture_core.so, and the symbol it exports its table by.
inline constexpr char kLibraryFile[] = "libqh_soxr.so";
inline constexpr char kTableSymbol[] = "qh_soxr_table";

}  // namespace qh::soxr_converter
