// The MP4 writer on the platform's encoder. Apart from mp4_writer.cc so that a program or test
// that brings its own encoder does not link the platform's.
#include "capture_engine/mp4_writer.h"

namespace qh {

std::unique_ptr<MP4Writer> MP4Writer::create(const Config& config) {
  return create(config,
                [](const VideoEncoderSettings& settings) { return makeVideoEncoder(settings); });
}

}  // namespace qh
