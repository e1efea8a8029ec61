/*
 * Sets up one MonitorCapture as either the process tap or the sink monitor and forwards the calls
 * to it; the kind decides the request, the configuration and the names reported.
 */
#include "platform/sound/monitor_source.h"

#include "base/dispatch.h"
#include "platform/sound/monitor_capture.h"

namespace qh {

MonitorSource::MonitorSource(Kind kind, std::shared_ptr<CaptureServer> connection,
                             CaptureRequest request, SystemAudioEvents events, Queue* controlQueue)
    : kind_(kind) {
  if (!controlQueue) {
    ownControl_ = std::make_unique<SerialQueue>(
        kind == Kind::processTap ? "qv.capture.tap.control" : "qv.capture.sck.control");
    controlQueue = ownControl_.get();
  }
  const bool tap = kind == Kind::processTap;
  // The tap honours the request and allows 5 s per stream; the sink monitor gets an empty request,
  // follows the default sink and allows 15 s.
  capture_ = std::make_shared<MonitorCapture>(
      std::move(connection), tap ? std::move(request) : CaptureRequest{}, *controlQueue,
      MonitorCapture::Config{tap ? "process tap" : "sink monitor", tap, !tap,
                             std::chrono::seconds(tap ? 5 : 15)});
  capture_->setOnReattached(std::move(events.reattached));
  capture_->setOnStreamStopped(std::move(events.streamStopped));
}

MonitorSource::~MonitorSource() {
  // Stopping needs the control queue, and the capture refers to it, so both steps come before
  // ownControl_ is destroyed.
  stop();
  capture_.reset();
}

std::string MonitorSource::backend() const {
  return kind_ == Kind::processTap ? "linux-process-tap" : "linux-sink-monitor";
}

void MonitorSource::start(AudioSink sink) { capture_->start(std::move(sink)); }
void MonitorSource::stop() { capture_->stop(); }
void MonitorSource::outputDeviceChanged() { capture_->outputDeviceChanged(); }

std::optional<TapTarget> MonitorSource::target() const {
  if (kind_ == Kind::sinkMonitor) return std::nullopt;
  return capture_->target();
}

}  // namespace qh
