/*
 * Opens record streams as PipeWire filters, links their input ports to the captured node and turns
 * each graph cycle into one interleaved float fragment for the data handler. openRecordStream()
 * finds the target under the loop's lock, then waits while the state callback and tryLink() bring
 * up the links and the streaming state. From then on onFilterProcess() delivers data under the
 * handler mutex, and end() posts the end notice to the owner's queue. Closing a stream first
 * clears `active` under the handler mutex and then frees the PipeWire objects under the loop's
 * lock.
 */
#include <pipewire/filter.h>

#include <algorithm>

#include "platform/pipewire/pipewire_calls.h"
#include "platform/pipewire/pipewire_state.h"

namespace qh {

using namespace pipewire;

// ---------------------------------------------------------------------------------------------
// One record stream: a pw_filter with an input port per channel.

namespace pipewire {

// Must stay at one address while open: the filter's listener and State::streams hold raw pointers
// to it. `ports` is filled before the filter connects, so the data thread can read it without the
// loop's lock.
struct StreamCore {
  PipeWireConnection::State* state = nullptr;
  std::shared_ptr<PipeWireConnection> connection;  // keeps the state
  std::shared_ptr<CoreHandle> core;
  pw_filter* filter = nullptr;
  spa_hook listener{};
  std::vector<void*> ports;
  std::vector<std::string> channels;  // of the filter's ports
  uint32_t target = 0;                // the node captured
  bool monitor = false;               // its monitor ports (a sink's)
  std::vector<pw_proxy*> links;
  bool linked = false;
  bool streaming = false;
  bool failed = false;
  std::string error;
  bool opened = false;
  bool ended = false;
  Queue* queue = nullptr;
  std::shared_ptr<RecordEndHandler> onEnded;
  RecordDataHandler onData;

  // Under the handler mutex.
  bool active = true;
  AudioBuffer fragment;

  // Before `opened` is set, a failure is only recorded, with the first reason kept, and the wait
  // in openRecordStream() turns it into an exception. After that, the first call may post the end
  // notice and later calls post nothing.
  void end(const std::string& reason) {
    if (!opened || ended) {
      failed = true;
      if (error.empty()) error = reason;
      return;
    }
    ended = true;
    // Streams fail after their core did: that is the connection's break, which the owners
    // hear about from the connection, not a stream of theirs ending.
    if (core->broken) return;
    // The task shares ownership of the handler, because the stream may be destroyed before the
    // queue gets to it.
    queue->post([handler = onEnded, reason] { (*handler)(reason); });
  }

  void tryLink();
};

}  // namespace pipewire

namespace {

void onFilterProcess(void* data, spa_io_position* position) {
  auto* c = static_cast<StreamCore*>(data);
  const uint32_t frames = position ? static_cast<uint32_t>(position->clock.duration) : 0;
  if (frames == 0) return;
  std::lock_guard lock(c->state->handlerMutex);
  // Read under the mutex, so that no data handler runs once the destructor has cleared it.
  if (!c->active) return;
  AudioBuffer& buffer = c->fragment;
  const size_t channels = c->ports.size();
  // 1024 frames of 2 channels take 1024 * 2 * 4 = 8192 bytes. Sample i of channel ch goes to i *
  // channels + ch, so frame 3 of the second channel lands at index 7.
  buffer.data.resize(static_cast<size_t>(frames) * channels * sizeof(float));
  auto* out = reinterpret_cast<float*>(buffer.data.data());
  for (size_t ch = 0; ch < channels; ++ch) {
    const auto* in = static_cast<const float*>(pw_filter_get_dsp_buffer(c->ports[ch], frames));
    // A port without a buffer in this cycle is filled with silence; otherwise the resized buffer
    // would still hold an earlier cycle's samples there.
    if (in) {
      for (uint32_t i = 0; i < frames; ++i) out[i * channels + ch] = in[i];
    } else {
      for (uint32_t i = 0; i < frames; ++i) out[i * channels + ch] = 0.0f;
    }
  }
  buffer.frames = frames;
  // The clock's rate is a fraction such as 1/48000, so its denominator is the sample rate. The
  // graph may run at another rate than the one asked for, and the fragment must carry the real
  // one.
  if (position->clock.rate.denom) buffer.sampleRate = position->clock.rate.denom;
  c->onData(buffer);
}

void onFilterState(void* data, pw_filter_state, pw_filter_state state, const char* error) {
  auto* c = static_cast<StreamCore*>(data);
  if (state == PW_FILTER_STATE_STREAMING) c->streaming = true;
  if (state == PW_FILTER_STATE_PAUSED) c->tryLink();
  if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED)
    c->end(error ? error : "stream disconnected");
  // Wakes openRecordStream(), which checks `failed`, `linked` and `streaming` again after each
  // signal.
  pw_thread_loop_signal(c->state->loop, false);
}

const pw_filter_events kFilterEvents = [] {
  pw_filter_events e{};
  e.version = PW_VERSION_FILTER_EVENTS;
  e.state_changed = onFilterState;
  e.process = onFilterProcess;
  return e;
}();

}  // namespace

// Makes all links in one go or returns without any while something is still missing: the filter's
// node id, its input ports in the registry model, or the target's output ports. It is therefore
// called again from the state callback, linkStreams() and the opening wait. Needs the loop's lock.
void pipewire::StreamCore::tryLink() {
  if (linked || failed || ended || !filter) return;
  const uint32_t own = pw_filter_get_node_id(filter);
  if (own == SPA_ID_INVALID) return;
  auto sources = state->outputPorts(target, monitor);
  std::vector<std::pair<uint32_t, const Port*>> inputs;
  for (const auto& [id, port] : state->ports)
    if (port.node == own && !port.output) inputs.emplace_back(id, &port);
  // Linking with only one of two input ports registered would set `linked` and leave the second
  // port without a link for good.
  if (sources.empty() || inputs.size() < channels.size()) return;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const uint32_t inputId = inputs[i].first;
    const std::string& channel = inputs[i].second->channel;
    // The port of the same channel; a mono source feeds every port; else by position.
    auto match = std::find_if(sources.begin(), sources.end(),
                              [&](const auto& s) { return s.second->channel == channel; });
    // With three channels on a stereo sink, the third port is named AUX2 and matches no source, so
    // at i = 2 it takes source 2 % 2 = 0.
    const auto& source = match != sources.end() ? *match : sources[i % sources.size()];
    pw_proxy* link = qh_pw_link_ports(core->core, target, source.first, own, inputId);
    if (!link) {
      end("cannot link to the device");
      return;
    }
    links.push_back(link);
  }
  linked = true;
  pw_thread_loop_signal(state->loop, false);
}

class NativeRecordStream final : public OpenRecordStream {
 public:
  explicit NativeRecordStream(std::unique_ptr<StreamCore> core) : core_(std::move(core)) {}
  // Taking the handler mutex waits out a data handler that is running, so a stream must not be
  // destroyed from inside its own data handler. The two locks are taken one after the other, never
  // together.
  ~NativeRecordStream() override {
    auto* state = core_->state;
    {
      std::lock_guard lock(state->handlerMutex);
      core_->active = false;
    }
    pw_thread_loop_lock(state->loop);
    release(*core_);
    pw_thread_loop_unlock(state->loop);
  }
  NativeRecordStream(const NativeRecordStream&) = delete;
  NativeRecordStream& operator=(const NativeRecordStream&) = delete;

  // Under the loop's lock.
  static void release(StreamCore& c) {
    // Once out of the set, linkStreams() and nodeRemoved() no longer reach the stream. Erasing one
    // that was never inserted does nothing, which a failed port creation relies on.
    c.state->streams.erase(&c);
    // The core is still held here, whether or not its connection broke.
    for (pw_proxy* link : c.links) pw_proxy_destroy(link);
    c.links.clear();
    if (c.filter) {
      // The listener goes first, so that state changes during the filter's destruction do not call
      // back into this object.
      spa_hook_remove(&c.listener);
      pw_filter_destroy(c.filter);
      c.filter = nullptr;
    }
    // Comes last, because this may be the final reference to the core and would disconnect it,
    // while the links and the filter live on it.
    c.core.reset();
  }

 private:
  std::unique_ptr<StreamCore> core_;
};

void PipeWireConnection::State::linkStreams() {
  for (StreamCore* stream : streams) stream->tryLink();
}

// An open stream on the node gets its end notice; one that is still opening is marked failed, and
// the signal wakes its wait to throw.
void PipeWireConnection::State::nodeRemoved(uint32_t id) {
  std::vector<StreamCore*> ending;
  for (StreamCore* stream : streams)
    if (stream->target == id) ending.push_back(stream);
  for (StreamCore* stream : ending) stream->end(std::strerror(ENOENT));
  pw_thread_loop_signal(loop, false);
}

// Holds the loop's lock throughout except while waiting, so callbacks make progress only in the
// waits. Blocks for the round trip and then for at most `startTimeout`; each failure is thrown as
// a SoundServerError.
std::unique_ptr<OpenRecordStream> PipeWireConnection::openRecordStream(
    const RecordStreamParams& params, Queue& queue, RecordDataHandler onData,
    RecordEndHandler onEnded) {
  State& s = *state_;
  auto c = std::make_unique<StreamCore>();
  c->state = &s;
  c->connection = shared_from_this();
  c->queue = &queue;
  c->onData = std::move(onData);
  c->onEnded = std::make_shared<RecordEndHandler>(std::move(onEnded));
  c->fragment.sampleRate = params.rate;
  c->fragment.format = SampleFormat::float32;
  c->fragment.interleaved = true;

  LoopLock lock(s.loop);
  // Brings the model of nodes and ports up to date before the target is looked up in it.
  s.waitForSync("pw_filter_connect", s.options.timeout);
  // What to capture: one playback stream's output, a sink's monitor ports, or a source's.
  const Node* target = nullptr;
  if (params.monitorStream) {
    target = s.nodeWithSerial(*params.monitorStream);
    if (target && !isPlayback(target->mediaClass)) target = nullptr;
  } else {
    // The full name is tried first, so a device whose own name ends in ".monitor" wins over a
    // sink's monitor. Otherwise "speakers.monitor" is cut to "speakers" and looked up among the
    // sinks.
    target = s.nodeNamed(params.device, nullptr);
    if (target && !isDevice(target->mediaClass)) target = nullptr;
    const std::string suffix = ".monitor";
    if (!target && params.device.size() > suffix.size() &&
        params.device.compare(params.device.size() - suffix.size(), suffix.size(), suffix) == 0) {
      target =
          s.nodeNamed(params.device.substr(0, params.device.size() - suffix.size()), "Audio/Sink");
      c->monitor = target != nullptr;
    }
  }
  if (!target) throw pipewireError("pw_filter_connect", ENOENT);
  c->target = target->id;
  // The filter's ports take the channels of the device the stream plays to, or its own.
  std::vector<std::string> positions;
  for (const auto& [id, port] : s.outputPorts(target->id, c->monitor))
    positions.push_back(port->channel);
  const uint32_t channels = params.channels ? params.channels : 1;
  for (uint32_t ch = 0; ch < channels; ++ch) {
    std::string position = ch < positions.size() && !positions[ch].empty()
                               ? positions[ch]
                               : (channels == 1 ? "MONO" : "AUX" + std::to_string(ch));
    c->channels.push_back(position);
  }
  c->fragment.channels = channels;
  c->core = s.core;

  // The latency is given as frames over rate: 48000 Hz with a 20 ms fragment gives 48000 * 20 /
  // 1000 = 960, hence "960/48000".
  const std::string latency = std::to_string(params.rate * params.fragment.count() / 1000) + "/" +
                              std::to_string(params.rate);
  // Autoconnect is off and reconnecting is refused, so that the session manager leaves the linking
  // to tryLink().
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
      "Stream/Input/Audio", PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_NODE_DONT_RECONNECT,
      "true", PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_APP_NAME, "quillon-helper", PW_KEY_NODE_NAME,
      ("quillon-helper." + params.name).c_str(), nullptr);
  c->filter = pw_filter_new(s.core->core, params.name.c_str(), props);
  if (!c->filter) throw pipewireError("pw_filter_new", errno ? errno : ENOMEM);
  pw_filter_add_listener(c->filter, &c->listener, &kFilterEvents, c.get());
  // StreamCore has no destructor that frees the filter, so each failure from here on must pass
  // through release(). The error code is evaluated before the call, so the clean-up cannot change
  // errno first.
  auto fail = [&](const char* what, int code) {
    NativeRecordStream::release(*c);
    return pipewireError(what, code);
  };
  for (const auto& position : c->channels) {
    const std::string name = "input_" + position;
    pw_properties* portProps =
        pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                          name.c_str(), PW_KEY_AUDIO_CHANNEL, position.c_str(), nullptr);
    void* port = pw_filter_add_port(c->filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS,
                                    0, portProps, nullptr, 0);
    if (!port) throw fail("pw_filter_add_port", errno ? errno : ENOMEM);
    c->ports.push_back(port);
  }
  // Must be in the set before the wait lets go of the lock, or registry changes would not reach
  // this stream.
  s.streams.insert(c.get());
  if (pw_filter_connect(c->filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0)
    throw fail("pw_filter_connect", errno ? errno : EIO);

  timespec deadline{};
  pw_thread_loop_get_time(s.loop, &deadline, std::chrono::nanoseconds(params.startTimeout).count());
  for (;;) {
    c->tryLink();
    if (c->failed) throw fail("pw_filter_connect", c->core && c->core->broken ? EPIPE : ENOENT);
    if (c->linked && c->streaming) break;
    // The condition is checked once more after a timeout, so a stream that became ready at the
    // last moment still opens.
    if (pw_thread_loop_timed_wait_full(s.loop, &deadline) != 0 && !(c->linked && c->streaming))
      throw fail("pw_filter_connect", ETIMEDOUT);
  }
  // From here on end() reports through the queue instead of through `failed`.
  c->opened = true;
  return std::make_unique<NativeRecordStream>(std::move(c));
}

}  // namespace qh
