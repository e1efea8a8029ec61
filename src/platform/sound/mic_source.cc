#include "platform/sound/mic_source.h"

#include <algorithm>
#include <cstring>

#include "base/diagnostics.h"
#include "base/dispatch.h"
#include "base/helper_error.h"
#include "platform/sound/capture_server.h"
#include "platform/sound/echo_canceller.h"
#include "platform/sound/monitor_capture.h"

namespace qh {

// What the stream's handlers reach, on the microphone's queue.
struct MicSource::State {
  AudioSink sink;
  std::function<void()> onConfigurationChange;
  std::shared_ptr<EchoCanceller> aec;
};

MicSource::MicSource(std::shared_ptr<CaptureServer> connection, bool voiceProcessing,
                     std::shared_ptr<FarEndFeed> farEnd)
    : connection_(std::move(connection)),
      voiceProcessing_(voiceProcessing),
      queue_(std::make_unique<SerialQueue>("qv.capture.mic")),
      state_(std::make_shared<State>()),
      farEnd_(std::move(farEnd)) {}

MicSource::~MicSource() { stopEngine(); }

void MicSource::setSink(AudioSink sink) {
  queue_->sync([&] { state_->sink = std::move(sink); });
}

void MicSource::setOnConfigurationChange(std::function<void()> handler) {
  queue_->sync([&] { state_->onConfigurationChange = std::move(handler); });
}

void MicSource::startEngine() {
  if (stream_) return;
  ServerInfo info;
  try {
    info = connection_->serverInfo();
  } catch (const SoundServerError&) {
    throw HelperError("no-input-device", "no default input device");
  }
  if (info.defaultSource.empty()) throw HelperError("no-input-device", "no default input device");
  std::vector<SourceInfo> sources;
  try {
    sources = connection_->sources();
  } catch (const SoundServerError&) {
    throw HelperError("no-input-device", "no default input device");
  }
  auto source = std::find_if(sources.begin(), sources.end(),
                             [&](auto& s) { return s.name == info.defaultSource; });
  if (source == sources.end()) throw HelperError("no-input-device", "no default input device");
  if (source->rate == 0 || source->channels == 0)
    throw HelperError("no-input-device", "input device reports no usable format");

  RecordStreamParams params;
  params.device = source->name;
  params.rate = source->rate;
  params.channels = source->channels;
  if (source->format == DeviceSampleFormat::int16) params.format = SampleFormat::int16;
  params.name = "microphone";
  std::shared_ptr<EchoCanceller> aec;
  if (voiceProcessing_) {
    try {
      aec = std::make_shared<EchoCanceller>(48000);
      // The canceller works on one channel at one of its own rates; the server converts.
      params.rate = 48000;
      params.channels = 1;
      params.format = SampleFormat::float32;
    } catch (const std::exception& e) {
      diagnostic(std::string("voice processing could not be enabled: ") + e.what());
    }
  }
  diagnostic("mic format: " + formatRate(params.rate) + " Hz, " + std::to_string(params.channels) +
             " ch, vp=" + (voiceProcessing_ ? "true" : "false"));
  queue_->sync([&] { state_->aec = aec; });

  std::weak_ptr<State> weak = state_;
  auto changed = [weak] {
    if (auto state = weak.lock())
      if (state->onConfigurationChange) state->onConfigurationChange();
  };
  // The sink is set before the engine starts and stays while it runs.
  AudioSink sink = queue_->sync([&] { return state_->sink; });
  RecordDataHandler onData;
  if (!aec) {
    // Straight from the server's thread: the recorder's sink only converts and stores.
    onData = [sink](const AudioBuffer& buffer) {
      if (sink) sink(buffer);
    };
  } else {
    // The canceller's work is too long for the server's thread: it runs on the microphone's queue.
    onData = [weak, queue = queue_.get()](const AudioBuffer& buffer) {
      queue->post([weak, buffer] {
        auto state = weak.lock();
        if (!state || !state->sink || !state->aec) return;
        auto clean =
            state->aec->process(reinterpret_cast<const float*>(buffer.data.data()), buffer.frames);
        if (clean.empty()) return;
        AudioBuffer out;
        out.sampleRate = buffer.sampleRate;
        out.channels = 1;
        out.format = SampleFormat::float32;
        out.frames = static_cast<uint32_t>(clean.size());
        out.data.resize(clean.size() * sizeof(float));
        std::memcpy(out.data.data(), clean.data(), out.data.size());
        state->sink(out);
      });
    };
  }
  try {
    stream_ = connection_->openRecordStream(params, *queue_, std::move(onData),
                                            [this, changed](const std::string&) {
                                              // A stream killed with the whole connection is
                                              // restarted after the reconnect.
                                              if (connection_->isConnected()) changed();
                                            });
  } catch (const SoundServerError& e) {
    throw HelperError("internal", "microphone engine failed to start: " + std::to_string(e.code));
  }
  reconnected_ = connection_->listen(ServerEvent::reconnected, *queue_, changed);
  if (aec && farEnd_)
    // The far end arrives on the server's thread too: its share of the canceller's work joins the
    // microphone's on the queue, in the order the two came.
    farEnd_->connect([aec, queue = queue_.get()](const AudioBuffer& buffer) {
      queue->post([aec, buffer] { aec->feedFarEnd(buffer); });
    });
}

void MicSource::stopEngine() {
  if (farEnd_) farEnd_->disconnect();
  reconnected_.reset();
  stream_.reset();
  // Runs what the stream posted before it went, then lets the canceller go.
  queue_->sync([&] { state_->aec.reset(); });
}

}  // namespace qh
