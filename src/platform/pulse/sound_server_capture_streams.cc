/*
 * Answers each poll for the current capture streams from a cache, connecting lazily and asking the
 * server only when needed. Listeners set a shared flag from the notices_ queue; the next poll
 * consumes it and reads again. No answer is reported as nullopt, distinct from an empty list.
 */
#include "platform/pulse/sound_server_capture_streams.h"

#include <string>

#include "base/diagnostics.h"
#include "platform/pulse/pulse_connection.h"

namespace qh {

CaptureStream captureStreamOf(const SourceOutputInfo& output) {
  CaptureStream stream;
  stream.hasClient = output.client.has_value();
  // Only a positive pid is passed on; otherwise the field keeps its default.
  if (output.pid > 0) stream.pid = output.pid;
  stream.appId = output.appId;
  stream.corked = output.corked;
  stream.onMonitor = output.sourceIsMonitor;
  return stream;
}

SoundServerCaptureStreams::SoundServerCaptureStreams(Connect connect,
                                                     std::chrono::milliseconds retry,
                                                     std::chrono::milliseconds refresh)
    : connect_(std::move(connect)), retry_(retry), refresh_(refresh) {}

SoundServerCaptureStreams::~SoundServerCaptureStreams() { listeners_.clear(); }

std::optional<std::vector<CaptureStream>> SoundServerCaptureStreams::captureStreams() {
  const auto now = std::chrono::steady_clock::now();
  if (!server_) {
    // With a retry of 5 s, a failure at 0 s makes polls before 5 s return at once without
    // connecting.
    if (nextAttempt_ && now < *nextAttempt_) return std::nullopt;
    try {
      server_ = connect_();
    } catch (const SoundServerError& error) {
      // nextAttempt_ is never cleared, so only the first failure is logged.
      if (!nextAttempt_) diagnostic(std::string("watch: no sound server: ") + error.what());
      nextAttempt_ = now + retry_;
      return std::nullopt;
    }
    // Registered before the first read: a change after it is never missed.
    for (ServerEvent event :
         {ServerEvent::sourceOutputsChanged, ServerEvent::disconnected, ServerEvent::reconnected}) {
      // Captures the flag's shared pointer rather than `this`, so a notice does not depend on this
      // object.
      listeners_.push_back(
          server_->listen(event, notices_, [changed = changed_] { *changed = true; }));
    }
  }
  // The exchange comes first and clears the flag before the query: a change announced during the
  // read sets it again and the next poll rereads.
  if (!changed_->exchange(false) && cached_ && now - readAt_ < refresh_) return cached_;
  // Once connected, the connection itself reconnects after the server restarted; a query while
  // it is down fails, which is a poll without users.
  try {
    std::vector<CaptureStream> streams;
    for (const SourceOutputInfo& output : server_->sourceOutputs()) {
      streams.push_back(captureStreamOf(output));
    }
    cached_ = std::move(streams);
    readAt_ = now;
    return cached_;
  } catch (const SoundServerError&) {
    *changed_ = true;
    // Without a cached list the next poll must query again, and no outdated streams are reported
    // meanwhile.
    cached_.reset();
    return std::nullopt;
  }
}

std::shared_ptr<CaptureStreamLister> makeSoundServerCaptureStreams(
    std::chrono::milliseconds connectTimeout) {
  // The poll that connects blocks its caller for up to connectTimeout.
  return std::make_shared<SoundServerCaptureStreams>([connectTimeout] {
    PulseConnection::Options options;
    options.connectTimeout = connectTimeout;
    return std::static_pointer_cast<SoundServer>(PulseConnection::connect(options));
  });
}

}  // namespace qh
