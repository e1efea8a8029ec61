// libsoxr behind a table of its own library, which the resampler loads the first time two rates
// differ: a recording at the sound server's own rate never maps libsoxr (nor the OpenMP runtime
// it brings).
#pragma once

#include <soxr.h>

#include <cstddef>

namespace qh::soxr_converter {

struct Table {
  const char* version;
  // A streaming converter of mono float samples (SOXR_HQ, one thread); null when libsoxr
  // refuses the rates.
  soxr_t (*create)(double inputRate, double outputRate);
  void (*destroy)(soxr_t converter);
  // soxr_process on float samples.
  soxr_error_t (*process)(soxr_t converter, const float* in, size_t inLength, size_t* inDone,
                          float* out, size_t outLength, size_t* outDone);
};

// The file name, beside libqh_capture_engine.so, and the symbol it exports its table by.
inline constexpr char kLibraryFile[] = "libqh_soxr.so";
inline constexpr char kTableSymbol[] = "qh_soxr_table";

}  // namespace qh::soxr_converter
