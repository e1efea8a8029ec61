/*
 * Sets up a MonitorCapture with the queues it needs and forwards each call to it. Capture logic
 * lives there; this class owns the delivery queue and, when the caller gives none, the control
 * queue.
 */
#include "platform/pulse/sink_monitor_source.h"

#include "base/dispatch.h"
#include "platform/pulse/monitor_capture.h"

namespace qh {

SinkMonitorSource::SinkMonitorSource(std::shared_ptr<PulseConnection> connection,
                                     Queue* controlQueue)
    : queue_(std::make_unique<SerialQueue>("qv.capture.sck.audio")) {
  // A queue passed in is only borrowed; ownControl_ then stays null.
  if (!controlQueue) {
    ownControl_ = std::make_unique<SerialQueue>("qv.capture.sck.control");
    controlQueue = ownControl_.get();
  }
  capture_ = std::make_shared<MonitorCapture>(
      std::move(connection), CaptureRequest{}, *controlQueue, *queue_,
      MonitorCapture::Config{"sink monitor", false, true, std::chrono::seconds(15)});
}

// The capture was built on references to both queues, so it is stopped and let go while they still
// exist.
SinkMonitorSource::~SinkMonitorSource() {
  stop();
  capture_.reset();
}

void SinkMonitorSource::start(AudioSink sink) { capture_->start(std::move(sink)); }
void SinkMonitorSource::stop() { capture_->stop(); }
void SinkMonitorSource::outputDeviceChanged() { capture_->outputDeviceChanged(); }
void SinkMonitorSource::setOnReattached(std::function<void()> handler) {
  capture_->setOnReattached(std::move(handler));
}
void SinkMonitorSource::setOnStreamStopped(std::function<void(const std::string&)> handler) {
  capture_->setOnStreamStopped(std::move(handler));
}

}  // namespace qh
