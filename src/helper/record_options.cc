#include "helper/record_options.h"

#include "capture_core/path_text.h"

namespace qh {

Args::Names recordValuedOptions() {
  Args::Names names = {"--out", "--rate", "--backend"};
  // The capture and video types own their flag names, so a flag added to either list is accepted
  // here without a change.
  names.insert(CaptureRequest::flags.begin(), CaptureRequest::flags.end());
  names.insert(VideoOptions::flags.begin(), VideoOptions::flags.end());
  return names;
}

Args::Names recordFlagOptions() { return {"--aec"}; }

std::variant<RecordOptions, std::string> parseRecordOptions(const Args& args,
                                                            std::string_view workingDir) {
  RecordOptions options;
  auto out = args.value("--out");
  if (!out || out->empty()) return std::string("--out is required");
  options.wavPath = PathText::absolute(*out, workingDir);
  if (auto rate = args.value("--rate")) {
    auto value = parseInteger(*rate);
    if (value == kRate16k.hertz()) {
      options.sampleRate = kRate16k;
    } else if (value == kRate48k.hertz()) {
      options.sampleRate = kRate48k;
    } else {
      return std::string("--rate must be 16000 or 48000");
    }
  }
  if (auto word = args.value("--backend")) {
    auto backend = parseSystemBackend(*word);
    if (!backend) return std::string("--backend must be auto, tap or sck");
    options.backend = *backend;
  }
  options.aec = args.has("--aec");
  auto capture = CaptureRequest::parse(args.values);
  if (auto* error = std::get_if<CaptureArgumentError>(&capture)) return error->message;
  options.capture = std::get<CaptureRequest>(std::move(capture));
  auto video = VideoOptions::parse(args.values, options.wavPath, workingDir);
  if (auto* error = std::get_if<VideoArgumentError>(&video)) return error->message;
  options.video = std::get<std::optional<VideoOptions>>(std::move(video));
  return options;
}

std::optional<std::string> ignoredVideoOptions(const Args& args) {
  if (args.value("--video-out")) return std::nullopt;
  std::string named;
  for (const char* option : {"--video-target", "--video-quality", "--video-fps"}) {
    if (!args.value(option)) continue;
    named += named.empty() ? "" : ", ";
    named += option;
  }
  if (named.empty()) return std::nullopt;
  return "ignoring " + named + " without --video-out";
}

}  // namespace qh
