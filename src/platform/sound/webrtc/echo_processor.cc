#include "platform/sound/webrtc/echo_processor.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <memory>

#include "base/library_table.h"

namespace qh::echo_processor {

struct Processor {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig stream;
};

namespace {

Processor* create(int rate, const char** why) {
  webrtc::Config config;
  // The delay is measured by the caller and told with every block: the canceller's own
  // delay-agnostic estimate settles slower and wanders, and costs the cancellation about 10 dB.
  // The longer filter covers the echo tail and what the measurement misses.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
  auto processor = std::make_unique<Processor>();
  processor->apm.reset(webrtc::AudioProcessing::Create(config));
  processor->stream = webrtc::StreamConfig(rate, 1);
  webrtc::AudioProcessing* apm = processor->apm.get();
  if (!apm) {
    *why = "the audio processor could not be created";
    return nullptr;
  }
  // Noise suppression at the sound server's own canceller's level takes the residual echo the
  // filter leaves, and leaves speech alone.
  if (apm->echo_cancellation()->Enable(true) != webrtc::AudioProcessing::kNoError ||
      apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression) !=
          webrtc::AudioProcessing::kNoError ||
      apm->high_pass_filter()->Enable(true) != webrtc::AudioProcessing::kNoError ||
      apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh) !=
          webrtc::AudioProcessing::kNoError ||
      apm->noise_suppression()->Enable(true) != webrtc::AudioProcessing::kNoError) {
    *why = "echo cancellation could not be enabled";
    return nullptr;
  }
  return processor.release();
}

void destroy(Processor* processor) { delete processor; }

bool analyzeFarEnd(Processor* processor, const float* block) {
  float out[480];
  float* dest = out;
  return processor->apm->ProcessReverseStream(&block, processor->stream, processor->stream,
                                              &dest) == webrtc::AudioProcessing::kNoError;
}

bool processNearEnd(Processor* processor, int delayMs, const float* block, float* out) {
  // Out of range only for a delay beyond the canceller's reach; it then clamps it.
  (void)processor->apm->set_stream_delay_ms(delayMs);
  return processor->apm->ProcessStream(&block, processor->stream, processor->stream, &out) ==
         webrtc::AudioProcessing::kNoError;
}

const Table kTable{QH_VERSION, &create, &destroy, &analyzeFarEnd, &processNearEnd};

}  // namespace
}  // namespace qh::echo_processor

QH_EXPORT_TABLE(qh_webrtc_apm_table, qh::echo_processor::kTable)
