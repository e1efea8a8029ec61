// The complete, checked options of `record`: read once at the entry, then handed as they are
// to the runner and the recorder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "capture_core/capture_request.h"
#include "capture_core/sample_rate.h"
#include "capture_core/system_backend_choice.h"
#include "capture_core/video_options.h"
#include "helper/arguments.h"

namespace qh {

struct RecordOptions {
  // --out, made absolute against the working directory: the WAV's path from here to the
  // result.
  std::filesystem::path wavPath;
  SampleRate sampleRate = kRate16k;
  SystemBackend backend = SystemBackend::automatic;
  bool aec = false;
  CaptureRequest capture;
  std::optional<VideoOptions> video;  // only when --video-out was given

  friend bool operator==(const RecordOptions&, const RecordOptions&) = default;
};

// The options `record` reads.
Args::Names recordValuedOptions();
Args::Names recordFlagOptions();

// Any thread. Checks, in this order, --out, --rate, --backend, the capture request and the
// video options; `workingDir` anchors relative paths (PathText::absolute), the only place
// they are made absolute. The options, or the message of the first failure.
std::variant<RecordOptions, std::string> parseRecordOptions(const Args& args,
                                                            std::string_view workingDir);

// Any thread. Video options given without --video-out are valid and change nothing; this is the
// diagnostic that says so ("ignoring --video-target without --video-out"), or nothing when
// there is none to ignore.
std::optional<std::string> ignoredVideoOptions(const Args& args);

}  // namespace qh
