/*
 * Captures system audio through record streams on sink monitors and keeps it going while streams,
 * sinks and the server change. start() picks a target, build() plans and opens the streams, and
 * deliver() passes their fragments to the sink, through the mixer when there are several. Later
 * events lead to teardown() and another build(), with timed retries after a failed one. Control
 * state belongs to the control queue and delivery state to the server's handler lock; a generation
 * number ties fragments and end events to the build that opened their stream.
 */
#include "platform/sound/monitor_capture.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/diagnostics.h"
#include "base/dispatch.h"
#include "base/helper_error.h"
#include "capture_core/tap_targeting.h"

namespace qh {

std::string formatRate(double rate) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rate);
  std::string s(buf, ec == std::errc() ? end : buf);
  // to_chars gives the shortest form, so 48000 becomes "48000" and needs the ".0", while 44100.5
  // stays as it is. A form with an exponent is left alone too, since a suffix would spoil it.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

MonitorCapture::MonitorCapture(std::shared_ptr<CaptureServer> connection, CaptureRequest request,
                               Queue& control, Config config)
    : connection_(std::move(connection)),
      request_(std::move(request)),
      ownPid_(static_cast<int32_t>(getpid())),
      control_(control),
      config_(std::move(config)) {}

// Members go in reverse order of declaration, so delivered_ would be destroyed before streams_
// while stream handlers still reach it through a plain pointer.
MonitorCapture::~MonitorCapture() { streams_.clear(); }

// Runs in place when already on the control queue, where waiting for the queue would wait for
// itself. Callers capture locals by reference, so the work must be finished on return.
void MonitorCapture::onControl(const std::function<void()>& work) {
  if (control_.isCurrent())
    work();
  else
    control_.sync(work);
}

void MonitorCapture::setOnReattached(std::function<void()> handler) {
  onControl([&] { onReattached_ = std::move(handler); });
}

void MonitorCapture::setOnStreamStopped(std::function<void(const std::string&)> handler) {
  onControl([&] { onStreamStopped_ = std::move(handler); });
}

// Reads the copy under its own mutex, so a caller on another thread need not wait for a rebuild on
// the control queue.
TapTarget MonitorCapture::target() const {
  std::lock_guard<std::mutex> lock(targetMutex_);
  return targetSnapshot_;
}

// Every change of target goes through here, which keeps the snapshot equal to target_. The control
// queue reads target_ without the lock.
void MonitorCapture::setTarget(TapTarget target) {
  target_ = std::move(target);
  std::lock_guard<std::mutex> lock(targetMutex_);
  targetSnapshot_ = target_;
}

void MonitorCapture::start(AudioSink sink) {
  onControl([&] {
    // A second start keeps the first sink and drops the new one.
    if (running_) return;
    {
      // The sink goes in before build(), because fragments may arrive as soon as a stream opens
      // and deliver() drops them while there is no sink.
      HandlerLock lock(*connection_);
      delivered_.sink = std::move(sink);
    }
    running_ = true;
    setTarget(config_.perStream
                  ? TapTargeting::select(request_, connection_->audioProcesses(), ownPid_)
                  : TapTarget::wholeSystem());
    try {
      build();
    } catch (const SoundServerError& e) {
      teardown();
      running_ = false;  // the owner discards a source that failed to start
      // Only the sink monitor words a timeout on its own, for example "the sink monitor did not
      // start within 15 s".
      if (!config_.perStream && connection_->timedOut(e)) {
        throw HelperError("internal", "the " + config_.name + " did not start within " +
                                          std::to_string(config_.startTimeout.count()) + " s");
      }
      // The process tap names the failed call; the sink monitor gives the server's reason.
      throw HelperError("internal", config_.perStream ? "process tap: " + e.description()
                                                      : "sink monitor: " + e.errorText);
    } catch (...) {
      // Errors that already carry their code, such as "no-output-device" from build(), pass
      // through unchanged.
      teardown();
      running_ = false;
      throw;
    }
    // The handlers hold the capture weakly, so it must be owned by a shared_ptr; otherwise the
    // weak pointer is empty and they do nothing.
    std::weak_ptr<MonitorCapture> weak = weak_from_this();
    auto on = [&](ServerEvent event, void (MonitorCapture::*handler)()) {
      listeners_.push_back(connection_->listen(event, control_, [weak, handler] {
        if (auto self = weak.lock()) ((*self).*handler)();
      }));
    };
    if (!target_.systemWide)
      on(ServerEvent::sinkInputsChanged, &MonitorCapture::onSinkInputsChanged);
    if (config_.followsDefaultSink)
      on(ServerEvent::defaultSinkChanged, &MonitorCapture::onDefaultSinkChanged);
    on(ServerEvent::disconnected, &MonitorCapture::onDisconnected);
    on(ServerEvent::reconnected, &MonitorCapture::onReconnected);
  });
}

void MonitorCapture::stop() {
  onControl([&] {
    // The sources of further rebuilds go first, then the streams, and the sink last under the
    // handler lock, so no delivery is using it when it is cleared.
    listeners_.clear();
    pendingCheck_.reset();
    retry_.reset();
    running_ = false;
    teardown();
  });
  HandlerLock lock(*connection_);
  delivered_.sink = nullptr;
}

// Posts rather than waits, so the caller may return before the rebuild has run, and the capture
// may be gone by then.
void MonitorCapture::outputDeviceChanged() {
  std::weak_ptr<MonitorCapture> weak = weak_from_this();
  auto work = [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->config_.followsDefaultSink)
      self->onDefaultSinkChanged();
    else
      self->rebuild("output device changed", Retarget::rematch);
  };
  if (control_.isCurrent())
    work();
  else
    control_.post(work);
}

// Opens the streams for target_ as it stands. A throw can leave some of them open, so each caller
// answers it with teardown().
void MonitorCapture::build() {
  const uint64_t generation = ++generation_;
  ServerInfo info = connection_->serverInfo();
  if (info.defaultSink.empty() || info.defaultSinkMonitor.empty())
    throw HelperError("no-output-device", "no output device to capture system audio from");
  auto sinks = connection_->sinks();
  // Every stream is asked for the default sink's rate and channels, even one on another sink, so
  // that the mixer's inputs agree. These values stay when that sink is not listed or reports
  // zeros.
  uint32_t rate = 48000, channels = 2;
  DeviceSampleFormat format = DeviceSampleFormat::other;
  for (const auto& s : sinks) {
    if (s.name == info.defaultSink && s.rate > 0 && s.channels > 0) {
      rate = s.rate;
      channels = s.channels;
      format = s.format;
    }
  }

  struct Plan {
    std::string device;
    std::optional<uint32_t> monitorStream;
    DeviceSampleFormat format;  // of the sink the monitor takes from
  };
  std::vector<Plan> plan;
  if (target_.systemWide) {
    plan.push_back({info.defaultSinkMonitor, std::nullopt, format});
    currentMonitor_ = info.defaultSinkMonitor;
  } else {
    auto inputs = connection_->sinkInputs();
    // The ids are sink input indices, not pids.
    for (uint32_t id : target_.processes) {
      auto input =
          std::find_if(inputs.begin(), inputs.end(), [&](auto& i) { return i.index == id; });
      if (input == inputs.end()) continue;  // it went away meanwhile
      auto sink =
          std::find_if(sinks.begin(), sinks.end(), [&](auto& s) { return s.index == input->sink; });
      if (sink == sinks.end()) continue;
      plan.push_back({sink->monitorSource, id, sink->format});
      // Only planned streams are noted, so checkSinkInputs() does not take a skipped one for a
      // stream that ended.
      capturedSinks_[id] = input->sink;
    }
  }
  if (config_.perStream) {
    diagnostic("tap format: " + formatRate(rate) + " Hz, " + std::to_string(channels) +
               " ch, interleaved=true");
  }
  {
    // Must come before the streams open: a fragment whose generation or mixer is not in place yet
    // is dropped. Mixer input i belongs to plan entry i.
    HandlerLock lock(*connection_);
    delivered_.mixer = std::make_unique<StreamMixer>(channels, plan.size(), rate / 10);
    delivered_.generation = generation;
    delivered_.rate = rate;
    delivered_.channels = channels;
    delivered_.mixed.sampleRate = rate;
    delivered_.mixed.channels = channels;
  }

  std::weak_ptr<MonitorCapture> weak = weak_from_this();
  for (size_t i = 0; i < plan.size(); ++i) {
    RecordStreamParams params;
    params.device = plan[i].device;
    params.monitorStream = plan[i].monitorStream;
    params.rate = rate;
    params.channels = channels;
    // One stream goes on as the server hands it over; the mixer of several takes floats.
    if (plan.size() == 1 && plan[i].format == DeviceSampleFormat::int16)
      params.format = SampleFormat::int16;
    params.name = config_.name;
    params.startTimeout = config_.startTimeout;
    streams_.push_back(connection_->openRecordStream(
        params, control_,
        // The capture outlives its streams (teardown closes them first), so the server may
        // reach it without a strong reference: its last one must never go on that thread.
        [self = this, generation, i](const AudioBuffer& buffer) {
          self->deliver(generation, i, buffer);
        },
        [weak, generation](const std::string& reason) {
          if (auto self = weak.lock()) self->onStreamEnded(generation, reason);
        }));
  }
}

// Runs on the server's delivering thread under the handler lock, hence touches delivered_ alone
// and not the control queue's fields.
void MonitorCapture::deliver(uint64_t generation, size_t input, const AudioBuffer& buffer) {
  auto& d = delivered_;
  if (d.generation != generation || !d.mixer || !d.sink) return;
  if (d.mixer->inputs() == 1) {
    d.sink(buffer);
    return;
  }
  auto mixed =
      d.mixer->push(input, reinterpret_cast<const float*>(buffer.data.data()), buffer.frames);
  if (mixed.empty()) return;
  AudioBuffer& out = d.mixed;
  // The mixer returns interleaved samples: 960 floats in 2 channels are 480 frames and 3840 bytes.
  out.frames = static_cast<uint32_t>(mixed.size() / d.channels);
  const auto* first = reinterpret_cast<const std::byte*>(mixed.data());
  out.data.assign(first, first + mixed.size() * sizeof(float));
  d.sink(out);
}

// Keeps running_, the target and the sink, so that a following build() resumes the same capture
// into the same sink.
void MonitorCapture::teardown() {
  ++generation_;  // end events of the old streams are stale from now on
  streams_.clear();
  capturedSinks_.clear();
  currentMonitor_.clear();
  // The streams are closed: no delivery runs any more.
  HandlerLock lock(*connection_);
  delivered_.mixer.reset();
}

// Closes the old streams, settles the target, then builds. `keep` leaves the target as it is,
// `rematch` updates it from the current processes, and `reselect` matches the request afresh;
// without perStream all three act alike.
void MonitorCapture::rebuild(const std::string& reason, Retarget retarget) {
  if (!running_) return;
  retry_.reset();
  teardown();
  if (config_.perStream) {
    auto processes = connection_->audioProcesses();
    if (retarget == Retarget::rematch) {
      setTarget(TapTargeting::rebuildTarget(target_, request_, processes, ownPid_));
    } else if (retarget == Retarget::reselect) {
      // Indices do not survive a reconnect: match again, and keep a per-stream target
      // (capturing nothing until a matching stream appears) rather than widen it.
      auto ids = TapTargeting::matching(request_, processes, ownPid_);
      if (!ids.empty())
        setTarget(TapTarget::of(std::move(ids)));
      else if (!target_.systemWide)
        setTarget(TapTarget{false, {}});
    }
  }
  try {
    build();
  } catch (const std::exception& e) {
    teardown();
    diagnostic(config_.name + " rebuild failed (" + reason + "): " + e.what());
    scheduleRetry();
    return;
  }
  if (config_.perStream && !target_.systemWide) {
    diagnostic("process tap rebuilt (" + reason + "): " + std::to_string(target_.processes.size()) +
               " process object(s)");
  }
}

// A restarted server announces its defaults before their devices (or their monitors) exist, and
// it may send no further event once they do: a failed rebuild tries again on its own.
constexpr std::chrono::milliseconds kRetryDelay{500};

void MonitorCapture::scheduleRetry() {
  if (!running_) return;
  std::weak_ptr<MonitorCapture> weak = weak_from_this();
  retry_ = std::make_unique<DelayedWork>(control_, kRetryDelay, [weak] {
    if (auto self = weak.lock()) self->retryBuild();
  });
}

// Repeats build() alone, since the failed rebuild has already settled the target. Open streams
// mean that another rebuild succeeded in the meantime.
void MonitorCapture::retryBuild() {
  if (!running_ || !streams_.empty()) return;
  if (!connection_->isConnected()) return;  // the reconnect rebuilds
  try {
    build();
  } catch (const std::exception&) {
    teardown();  // said once when the rebuild failed; keep trying quietly
    scheduleRetry();
    return;
  }
  diagnostic(config_.name + " re-attached on retry");
  if (onReattached_) onReattached_();
}

// A new stream comes with a burst of events, and PipeWire links its node a moment after it
// announced it: a monitor connected at once would stay silent. So look once things settled.
constexpr std::chrono::milliseconds kSettleTime{300};

void MonitorCapture::onSinkInputsChanged() {
  if (!running_ || target_.systemWide) return;
  std::weak_ptr<MonitorCapture> weak = weak_from_this();
  // Each event replaces the waiting check, so events at 0, 100 and 200 ms lead to one look at 500
  // ms.
  pendingCheck_ = std::make_unique<DelayedWork>(control_, kSettleTime, [weak] {
    if (auto self = weak.lock()) self->checkSinkInputs();
  });
}

void MonitorCapture::checkSinkInputs() {
  if (!running_ || target_.systemWide) return;
  auto processes = connection_->audioProcesses();
  if (TapTargeting::needsRebuild(target_, request_, processes, ownPid_)) {
    rebuild("a new matching process appeared", Retarget::rematch);
    return;
  }
  std::vector<SinkInputInfo> inputs;
  try {
    inputs = connection_->sinkInputs();
  } catch (const SoundServerError&) {
    return;  // disconnected: the reconnect rebuilds
  }
  for (const auto& [captured, sink] : capturedSinks_) {
    // A C++17 lambda cannot capture a structured binding, hence the copy.
    const uint32_t id = captured;
    auto input = std::find_if(inputs.begin(), inputs.end(), [&](auto& i) { return i.index == id; });
    if (input == inputs.end()) {
      rebuild("a captured stream ended", Retarget::rematch);
      // rebuild() has cleared the map this loop walks, so the loop must not go on.
      return;
    }
    if (input->sink != sink) {
      rebuild("a captured stream moved", Retarget::rematch);
      return;
    }
  }
}

void MonitorCapture::onDefaultSinkChanged() {
  if (!running_) return;
  ServerInfo info;
  try {
    info = connection_->serverInfo();
  } catch (const SoundServerError&) {
    return;
  }
  // The same monitor needs no new stream, but with none open even an unchanged default is worth an
  // attempt.
  if (!streams_.empty() && info.defaultSinkMonitor == currentMonitor_) return;
  rebuild("output device changed", Retarget::keep);
  if (!streams_.empty()) {
    diagnostic(config_.name + " follows the default output " + info.defaultSink);
    if (onReattached_) onReattached_();
  }
}

void MonitorCapture::onStreamEnded(uint64_t generation, const std::string& reason) {
  // Closing raises the generation: start builds 1, a rebuild tears down at 2 and builds 3, so a
  // late end event from 1 is ignored.
  if (!running_ || generation != generation_) return;
  if (!connection_->isConnected()) return;  // the reconnect re-attaches
  if (!config_.perStream) {
    diagnostic("sink monitor stream stopped: " + reason);
    // The handler may call stop(); running_ is then false and the rebuild below does nothing.
    if (onStreamStopped_) onStreamStopped_(reason);
  }
  rebuild("a captured stream ended", Retarget::rematch);
}

void MonitorCapture::onDisconnected() {
  if (!running_) return;
  // running_ stays true, which is what lets onReconnected() build again.
  teardown();
}

void MonitorCapture::onReconnected() {
  if (!running_) return;
  rebuild("sound server reconnected", Retarget::reselect);
  // A system-wide build opens exactly one stream, so none means it failed and retryBuild() gives
  // the notice later. A per-stream target may simply have no match yet.
  if (!streams_.empty() || !target_.systemWide) {
    diagnostic(config_.name + " re-attached after the sound server came back");
    if (onReattached_) onReattached_();
  }
}

}  // namespace qh
