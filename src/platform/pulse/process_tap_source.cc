/*
 * Offers the capture of chosen playback streams as a source by forwarding each call to a shared
 * capture engine, and supplies a control queue when the owner gives none.
 */
#include "platform/pulse/process_tap_source.h"

#include "base/dispatch.h"
#include "platform/pulse/monitor_capture.h"

namespace qh {

ProcessTapSource::ProcessTapSource(std::shared_ptr<PulseConnection> connection,
                                   CaptureRequest request, Queue* controlQueue)
    : queue_(std::make_unique<SerialQueue>("qv.capture.tap")) {
  // The engine keeps only a reference to the control queue, so a queue made here is held in a
  // member declared before capture_ and outlives it.
  if (!controlQueue) {
    ownControl_ = std::make_unique<SerialQueue>("qv.capture.tap.control");
    controlQueue = ownControl_.get();
  }
  capture_ =
      std::make_shared<MonitorCapture>(std::move(connection), std::move(request), *controlQueue,
                                       *queue_, MonitorCapture::Config{"process tap", true, false});
}

ProcessTapSource::~ProcessTapSource() {
  // Ends the streams and listeners while the queues they use still exist.
  stop();
  capture_.reset();
}

void ProcessTapSource::start(AudioSink sink) { capture_->start(std::move(sink)); }
void ProcessTapSource::stop() { capture_->stop(); }
void ProcessTapSource::outputDeviceChanged() { capture_->outputDeviceChanged(); }
TapTarget ProcessTapSource::target() const { return capture_->target(); }
void ProcessTapSource::setOnReattached(std::function<void()> handler) {
  capture_->setOnReattached(std::move(handler));
}

}  // namespace qh
