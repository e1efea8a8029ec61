#include "helper/record_options.h"

#include "capture_core/path_text.h"
#include "helper/entry.h"

namespace qh {

std::variant<RecordOptions, std::string> checkRecordOptions(const Args& args,
                                                            const RecordBasics& basics,
                                                            std::string_view workingDir) {
  RecordOptions options;
  options.outPath = basics.out;
  options.sampleRate = basics.rate;
  options.backend = basics.backend;
  options.aec = basics.aec;
  auto capture = CaptureRequest::parse(args.values);
  if (auto* error = std::get_if<CaptureArgumentError>(&capture)) return error->message;
  options.capture = std::get<CaptureRequest>(std::move(capture));
  auto video = VideoOptions::parse(args.values, basics.out, workingDir);
  if (auto* error = std::get_if<VideoArgumentError>(&video)) return error->message;
  options.video = std::get<std::optional<VideoOptions>>(std::move(video));
  return options;
}

RecordOptions parseRecordOptions(const Args& args, const RecordBasics& basics) {
  auto checked = checkRecordOptions(args, basics, PathText::workingDirectory());
  if (auto* message = std::get_if<std::string>(&checked)) badArguments(*message);
  return std::get<RecordOptions>(std::move(checked));
}

}  // namespace qh
