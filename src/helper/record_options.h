// The complete, checked options of `record`, passed by value through the recorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "capture_core/capture_request.h"
#include "capture_core/video_options.h"
#include "helper/runners.h"

namespace qh {

class Args;

struct RecordOptions {
  std::string outPath;  // --out exactly as typed
  int64_t sampleRate = 16000;
  std::string backend = "auto";
  bool aec = false;
  CaptureRequest capture;
  std::optional<VideoOptions> video;  // only when --video-out was given and valid

  friend bool operator==(const RecordOptions&, const RecordOptions&) = default;
};

// Completes the entry's checked values with the capture request, then the video options:
// the options, or the message of the first failure. `workingDir` anchors relative paths.
std::variant<RecordOptions, std::string> checkRecordOptions(const Args& args,
                                                            const RecordBasics& basics,
                                                            std::string_view workingDir);

// The same against the process's working directory; a failure goes to badArguments (exit 2).
RecordOptions parseRecordOptions(const Args& args, const RecordBasics& basics);

}  // namespace qh
