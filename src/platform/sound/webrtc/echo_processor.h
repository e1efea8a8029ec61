// WebRTC audio processing behind a table of its own library, which the echo canceller loads when
// it is made: a recording without voice processing never maps libwebrtc_audio_processing.
#pragma once

namespace qh::echo_processor {

// One echo canceller's state, opaque outside the library.
struct Processor;

struct Table {
  const char* version;
  // Echo cancellation (the extended filter, high suppression, the delay as the caller tells it),
  // a high-pass filter and noise suppression, on mono float blocks of 10 ms at `rate`. Null when
  // it cannot be set up, with the reason in *why.
  Processor* (*create)(int rate, const char** why);
  void (*destroy)(Processor* processor);
  // The far end's next block (what is being played); false when the processor rejected it.
  bool (*analyzeFarEnd)(Processor* processor, const float* block);
  // The near end's next block, with the echo's delay behind the far end, into `out`; false when
  // the processor rejected it (`out` is then not written).
  bool (*processNearEnd)(Processor* processor, int delayMs, const float* block, float* out);
};

// The file name, beside the module that loads it, and the symbol it exports its table by.
inline constexpr char kLibraryFile[] = "libqh_webrtc_apm.so";
inline constexpr char kTableSymbol[] = "qh_webrtc_apm_table";

}  // namespace qh::echo_processor
