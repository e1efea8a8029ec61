#include "platform/pipewire/pipewire_connection.h"

#include <nlohmann/json.hpp>
#include <pipewire/extensions/metadata.h>
#include <pipewire/filter.h>
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/diagnostics.h"
#include "base/dispatch.h"
#include "platform/pipewire/pipewire_calls.h"
#include "platform/proc/app_id.h"

namespace qh {

namespace {

using Clock = std::chrono::steady_clock;

SoundServerError pipewireError(const std::string& operation, int code) {
  return SoundServerError(operation, code, std::strerror(code));
}

struct ListenerState {
  std::atomic<bool> active{true};
  std::function<void()> handler;
};

// A connection's core. Streams keep the core they were made on: after a reconnect the old one
// stays until its last stream is closed.
struct CoreHandle {
  pw_core* core = nullptr;
  bool broken = false;  // under the loop's lock: its connection went away
  // Under the loop's lock.
  ~CoreHandle() {
    if (core) pw_core_disconnect(core);
  }
};

struct Node {
  uint32_t id = 0;
  uint32_t serial = 0;
  std::string name;
  std::string mediaClass;
  int32_t pid = 0;
  std::optional<std::string> applicationName, appId, processBinary;
  std::optional<uint32_t> client;
  bool corked = false;
  pw_proxy* proxy = nullptr;  // bound for its full properties (playback and capture streams)
  spa_hook hook{};
};

struct Port {
  uint32_t node = 0;
  bool output = false;
  bool monitor = false;
  std::string channel;
};

struct Link {
  uint32_t outputNode = 0, outputPort = 0, inputNode = 0, inputPort = 0;
};

std::optional<std::string> lookup(const spa_dict* props, const char* key) {
  const char* v = props ? spa_dict_lookup(props, key) : nullptr;
  if (!v) return std::nullopt;
  return std::string(v);
}

uint32_t number(const spa_dict* props, const char* key, uint32_t otherwise = 0) {
  auto v = lookup(props, key);
  if (!v || v->empty()) return otherwise;
  char* end = nullptr;
  unsigned long n = std::strtoul(v->c_str(), &end, 10);
  return end && *end == '\0' ? static_cast<uint32_t>(n) : otherwise;
}

// A default's metadata value: {"name":"speakers"}.
std::string defaultName(const char* value) {
  if (!value) return {};
  auto json = nlohmann::json::parse(value, nullptr, false);
  if (!json.is_object() || !json.contains("name") || !json["name"].is_string()) return {};
  return json["name"].get<std::string>();
}

}  // namespace

struct StreamCore;

struct PipeWireConnection::State {
  PipeWireConnection::Options options;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;

  // Under the loop's lock.
  std::shared_ptr<CoreHandle> core;
  spa_hook coreHook{};
  pw_registry* registry = nullptr;
  spa_hook registryHook{};
  pw_proxy* metadata = nullptr;
  uint32_t metadataId = SPA_ID_INVALID;
  spa_hook metadataHook{};
  bool hasDefaultMetadata = false;
  int doneSeq = -1;
  int coreError = 0;  // the error that broke the core, or 0
  std::map<uint32_t, std::unique_ptr<Node>> nodes;
  std::map<uint32_t, Port> ports;
  std::map<uint32_t, Link> links;
  std::string configuredSink, configuredSource;  // as the metadata names them
  std::string serverName = "PipeWire";
  uint32_t clockRate = 48000;
  std::set<StreamCore*> streams;
  bool alive = true;

  std::atomic<bool> connected{false};
  std::mutex handlerMutex;  // the data handlers run under it

  struct Listener {
    ServerEvent event;
    Queue* queue;
    std::shared_ptr<ListenerState> state;
  };
  std::mutex listenersMutex;
  uint64_t nextListener = 1;
  std::map<uint64_t, Listener> listeners;

  // On queue.
  std::string lastSink, lastSource;
  std::chrono::milliseconds retryDelay{0};
  std::unique_ptr<DelayedWork> retry;
  std::unique_ptr<SerialQueue> queue;

  // Under the loop's lock.
  void openCore(std::chrono::milliseconds timeout);
  void closeCore();
  void waitForSync(const char* what, std::chrono::milliseconds timeout);
  const Node* nodeNamed(const std::string& name, const char* mediaClass) const;
  const Node* nodeWithSerial(uint32_t serial) const;
  std::vector<std::pair<uint32_t, const Port*>> outputPorts(uint32_t node, bool monitor) const;
  std::optional<uint32_t> sinkOf(uint32_t streamNode) const;
  std::string resolvedDefault(const std::string& configured, const char* mediaClass) const;
  void linkStreams();
  void nodeRemoved(uint32_t id);

  void dispatch(ServerEvent event);
  void defaultsMayHaveChanged();
  // On queue.
  void onBroken();
  void scheduleReconnect();
  void tryReconnect();
};

// ---------------------------------------------------------------------------------------------
// One record stream: a pw_filter with an input port per channel.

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
    queue->post([handler = onEnded, reason] { (*handler)(reason); });
  }

  void tryLink();
};

namespace {

void onFilterProcess(void* data, spa_io_position* position) {
  auto* c = static_cast<StreamCore*>(data);
  const uint32_t frames = position ? static_cast<uint32_t>(position->clock.duration) : 0;
  if (frames == 0) return;
  std::lock_guard lock(c->state->handlerMutex);
  if (!c->active) return;
  AudioBuffer& buffer = c->fragment;
  const size_t channels = c->ports.size();
  buffer.data.resize(static_cast<size_t>(frames) * channels * sizeof(float));
  auto* out = reinterpret_cast<float*>(buffer.data.data());
  for (size_t ch = 0; ch < channels; ++ch) {
    const auto* in = static_cast<const float*>(pw_filter_get_dsp_buffer(c->ports[ch], frames));
    if (in) {
      for (uint32_t i = 0; i < frames; ++i) out[i * channels + ch] = in[i];
    } else {
      for (uint32_t i = 0; i < frames; ++i) out[i * channels + ch] = 0.0f;
    }
  }
  buffer.frames = frames;
  if (position->clock.rate.denom) buffer.sampleRate = position->clock.rate.denom;
  c->onData(buffer);
}

void onFilterState(void* data, pw_filter_state, pw_filter_state state, const char* error) {
  auto* c = static_cast<StreamCore*>(data);
  if (state == PW_FILTER_STATE_STREAMING) c->streaming = true;
  if (state == PW_FILTER_STATE_PAUSED) c->tryLink();
  if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED)
    c->end(error ? error : "stream disconnected");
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

void StreamCore::tryLink() {
  if (linked || failed || ended || !filter) return;
  const uint32_t own = pw_filter_get_node_id(filter);
  if (own == SPA_ID_INVALID) return;
  auto sources = state->outputPorts(target, monitor);
  std::vector<std::pair<uint32_t, const Port*>> inputs;
  for (const auto& [id, port] : state->ports)
    if (port.node == own && !port.output) inputs.emplace_back(id, &port);
  if (sources.empty() || inputs.size() < channels.size()) return;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const uint32_t inputId = inputs[i].first;
    const std::string& channel = inputs[i].second->channel;
    // The port of the same channel; a mono source feeds every port; else by position.
    auto match = std::find_if(sources.begin(), sources.end(),
                              [&](const auto& s) { return s.second->channel == channel; });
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
    c.state->streams.erase(&c);
    if (!c.core->broken)
      for (pw_proxy* link : c.links) pw_proxy_destroy(link);
    c.links.clear();
    if (c.filter) {
      spa_hook_remove(&c.listener);
      pw_filter_destroy(c.filter);
      c.filter = nullptr;
    }
    c.core.reset();
  }

 private:
  std::unique_ptr<StreamCore> core_;
};

// ---------------------------------------------------------------------------------------------
// The registry's model.

namespace {

void onNodeInfo(void* data, const pw_node_info* info) {
  auto* node = static_cast<Node*>(data);
  if (!info) return;
  // Each info carries only what changed.
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) && info->props) {
    const spa_dict* props = info->props;
    node->pid = static_cast<int32_t>(number(props, PW_KEY_APP_PROCESS_ID));
    node->applicationName = lookup(props, PW_KEY_APP_NAME);
    node->appId = lookup(props, PW_KEY_APP_ID);
    node->processBinary = lookup(props, PW_KEY_APP_PROCESS_BINARY);
  }
  if (info->change_mask & PW_NODE_CHANGE_MASK_STATE)
    node->corked = info->state != PW_NODE_STATE_RUNNING;
}

const pw_node_events kNodeEvents = [] {
  pw_node_events e{};
  e.version = PW_VERSION_NODE_EVENTS;
  e.info = onNodeInfo;
  return e;
}();

int onMetadataProperty(void* data, uint32_t subject, const char* key, const char*,
                       const char* value) {
  auto* state = static_cast<PipeWireConnection::State*>(data);
  if (subject != PW_ID_CORE) return 0;
  if (!key) {
    state->configuredSink.clear();
    state->configuredSource.clear();
  } else if (std::strcmp(key, "default.audio.sink") == 0) {
    state->configuredSink = defaultName(value);
  } else if (std::strcmp(key, "default.audio.source") == 0) {
    state->configuredSource = defaultName(value);
  } else {
    return 0;
  }
  state->defaultsMayHaveChanged();
  return 0;
}

const pw_metadata_events kMetadataEvents = [] {
  pw_metadata_events e{};
  e.version = PW_VERSION_METADATA_EVENTS;
  e.property = onMetadataProperty;
  return e;
}();

bool isPlayback(const std::string& mediaClass) { return mediaClass == "Stream/Output/Audio"; }
bool isCapture(const std::string& mediaClass) { return mediaClass == "Stream/Input/Audio"; }
bool isDevice(const std::string& mediaClass) {
  return mediaClass == "Audio/Sink" || mediaClass == "Audio/Source" ||
         mediaClass == "Audio/Source/Virtual" || mediaClass == "Audio/Duplex";
}

void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
              const spa_dict* props) {
  auto* state = static_cast<PipeWireConnection::State*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    auto node = std::make_unique<Node>();
    node->id = id;
    node->serial = number(props, PW_KEY_OBJECT_SERIAL, id);
    node->name = lookup(props, PW_KEY_NODE_NAME).value_or("");
    node->mediaClass = lookup(props, PW_KEY_MEDIA_CLASS).value_or("");
    if (lookup(props, PW_KEY_CLIENT_ID)) node->client = number(props, PW_KEY_CLIENT_ID);
    node->applicationName = lookup(props, PW_KEY_APP_NAME);
    const bool playback = isPlayback(node->mediaClass), capture = isCapture(node->mediaClass);
    if (playback || capture)
      node->proxy = qh_pw_bind_node(state->registry, id, &node->hook, &kNodeEvents, node.get());
    const bool device = isDevice(node->mediaClass);
    state->nodes[id] = std::move(node);
    if (playback) state->dispatch(ServerEvent::sinkInputsChanged);
    if (capture) state->dispatch(ServerEvent::sourceOutputsChanged);
    if (device) state->defaultsMayHaveChanged();
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    Port port;
    port.node = number(props, PW_KEY_NODE_ID);
    port.output = lookup(props, PW_KEY_PORT_DIRECTION).value_or("") == "out";
    port.monitor = lookup(props, PW_KEY_PORT_MONITOR).value_or("") == "true";
    port.channel = lookup(props, PW_KEY_AUDIO_CHANNEL).value_or("");
    state->ports[id] = port;
    state->linkStreams();
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    Link link{number(props, PW_KEY_LINK_OUTPUT_NODE), number(props, PW_KEY_LINK_OUTPUT_PORT),
              number(props, PW_KEY_LINK_INPUT_NODE), number(props, PW_KEY_LINK_INPUT_PORT)};
    state->links[id] = link;
    auto node = state->nodes.find(link.outputNode);
    if (node != state->nodes.end() && isPlayback(node->second->mediaClass))
      state->dispatch(ServerEvent::sinkInputsChanged);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    if (lookup(props, PW_KEY_METADATA_NAME).value_or("") != "default" || state->metadata) return;
    state->hasDefaultMetadata = true;
    state->metadataId = id;
    state->metadata =
        qh_pw_bind_metadata(state->registry, id, &state->metadataHook, &kMetadataEvents, state);
  }
}

void onGlobalRemove(void* data, uint32_t id) {
  auto* state = static_cast<PipeWireConnection::State*>(data);
  if (auto node = state->nodes.find(id); node != state->nodes.end()) {
    std::unique_ptr<Node> gone = std::move(node->second);
    state->nodes.erase(node);
    if (gone->proxy) {
      spa_hook_remove(&gone->hook);
      pw_proxy_destroy(gone->proxy);
    }
    state->nodeRemoved(id);
    if (isPlayback(gone->mediaClass)) state->dispatch(ServerEvent::sinkInputsChanged);
    if (isCapture(gone->mediaClass)) state->dispatch(ServerEvent::sourceOutputsChanged);
    if (isDevice(gone->mediaClass)) state->defaultsMayHaveChanged();
    return;
  }
  if (state->ports.erase(id)) return;
  if (auto link = state->links.find(id); link != state->links.end()) {
    const uint32_t output = link->second.outputNode;
    state->links.erase(link);
    auto node = state->nodes.find(output);
    if (node != state->nodes.end() && isPlayback(node->second->mediaClass))
      state->dispatch(ServerEvent::sinkInputsChanged);
    return;
  }
  if (id == state->metadataId && state->metadata) {
    spa_hook_remove(&state->metadataHook);
    pw_proxy_destroy(state->metadata);
    state->metadata = nullptr;
    state->metadataId = SPA_ID_INVALID;
    state->configuredSink.clear();
    state->configuredSource.clear();
    state->defaultsMayHaveChanged();
  }
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = onGlobal;
  e.global_remove = onGlobalRemove;
  return e;
}();

void onCoreInfo(void* data, const pw_core_info* info) {
  auto* state = static_cast<PipeWireConnection::State*>(data);
  if (!info) return;
  if (info->version) state->serverName = std::string("PipeWire ") + info->version;
  if (uint32_t rate = number(info->props, "default.clock.rate")) state->clockRate = rate;
}

void onCoreDone(void* data, uint32_t id, int seq) {
  auto* state = static_cast<PipeWireConnection::State*>(data);
  if (id != PW_ID_CORE) return;
  state->doneSeq = seq;
  pw_thread_loop_signal(state->loop, false);
}

void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
  auto* state = static_cast<PipeWireConnection::State*>(data);
  if (id != PW_ID_CORE || res != -EPIPE || !state->core || state->core->broken) return;
  state->core->broken = true;
  state->coreError = EPIPE;
  state->connected = false;
  pw_thread_loop_signal(state->loop, false);
  std::string reason = message ? message : std::strerror(EPIPE);
  if (!state->alive) return;
  state->queue->post([state, reason] {
    diagnostic("sound server connection lost (" + reason + "); reconnecting");
    state->onBroken();
  });
}

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.info = onCoreInfo;
  e.done = onCoreDone;
  e.error = onCoreError;
  return e;
}();

}  // namespace

void PipeWireConnection::State::openCore(std::chrono::milliseconds timeout) {
  pw_properties* props = nullptr;
  if (options.remote)
    props = pw_properties_new(PW_KEY_REMOTE_NAME, options.remote->c_str(), nullptr);
  pw_core* raw = pw_context_connect(context, props, 0);
  if (!raw) throw pipewireError("pw_context_connect", errno ? errno : ECONNREFUSED);
  core = std::make_shared<CoreHandle>();
  core->core = raw;
  coreError = 0;
  qh_pw_core_listen(raw, &coreHook, &kCoreEvents, this);
  registry = qh_pw_registry_watch(raw, &registryHook, &kRegistryEvents, this);
  if (!registry) {
    closeCore();
    throw pipewireError("pw_core_get_registry", ENOMEM);
  }
  try {
    waitForSync("pw_core_sync", timeout);
  } catch (...) {
    closeCore();
    throw;
  }
}

void PipeWireConnection::State::closeCore() {
  if (!core) return;
  for (auto& [id, node] : nodes) {
    if (!node->proxy) continue;
    spa_hook_remove(&node->hook);
    if (!core->broken) pw_proxy_destroy(node->proxy);
  }
  nodes.clear();
  ports.clear();
  links.clear();
  if (metadata) {
    spa_hook_remove(&metadataHook);
    if (!core->broken) pw_proxy_destroy(metadata);
    metadata = nullptr;
  }
  metadataId = SPA_ID_INVALID;
  hasDefaultMetadata = false;
  configuredSink.clear();
  configuredSource.clear();
  if (registry) {
    spa_hook_remove(&registryHook);
    if (!core->broken) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
  }
  spa_hook_remove(&coreHook);
  // The streams still open on it keep it until they are closed.
  core->broken = true;
  core.reset();
}

void PipeWireConnection::State::waitForSync(const char* what, std::chrono::milliseconds timeout) {
  if (!core || core->broken) throw pipewireError(what, EPIPE);
  const int seq = qh_pw_core_sync(core->core, 0);
  if (seq < 0) throw pipewireError(what, -seq);
  timespec deadline{};
  pw_thread_loop_get_time(loop, &deadline, std::chrono::nanoseconds(timeout).count());
  while (doneSeq < seq) {
    if (!core || core->broken) throw pipewireError(what, EPIPE);
    if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0 && doneSeq < seq)
      throw pipewireError(what, ETIMEDOUT);
  }
}

const Node* PipeWireConnection::State::nodeNamed(const std::string& name,
                                                 const char* mediaClass) const {
  for (const auto& [id, node] : nodes)
    if (node->name == name && (!mediaClass || node->mediaClass == mediaClass)) return node.get();
  return nullptr;
}

const Node* PipeWireConnection::State::nodeWithSerial(uint32_t serial) const {
  for (const auto& [id, node] : nodes)
    if (node->serial == serial) return node.get();
  return nullptr;
}

std::vector<std::pair<uint32_t, const Port*>> PipeWireConnection::State::outputPorts(
    uint32_t node, bool monitor) const {
  std::vector<std::pair<uint32_t, const Port*>> found;
  for (const auto& [id, port] : ports)
    if (port.node == node && port.output && port.monitor == monitor) found.emplace_back(id, &port);
  return found;
}

std::optional<uint32_t> PipeWireConnection::State::sinkOf(uint32_t streamNode) const {
  for (const auto& [id, link] : links) {
    if (link.outputNode != streamNode) continue;
    auto node = nodes.find(link.inputNode);
    if (node != nodes.end() && node->second->mediaClass == "Audio/Sink")
      return node->second->serial;
  }
  return std::nullopt;
}

std::string PipeWireConnection::State::resolvedDefault(const std::string& configured,
                                                       const char* mediaClass) const {
  if (configured.empty()) return {};
  const Node* node = nodeNamed(configured, nullptr);
  if (!node) return {};
  const bool sink = node->mediaClass == "Audio/Sink";
  if (std::strcmp(mediaClass, "Audio/Sink") == 0) return sink ? node->name : std::string();
  // A sink as the default source is its monitor, which the metadata names by the sink.
  if (sink) return node->name + ".monitor";
  return isDevice(node->mediaClass) ? node->name : std::string();
}

void PipeWireConnection::State::linkStreams() {
  for (StreamCore* stream : streams) stream->tryLink();
}

void PipeWireConnection::State::nodeRemoved(uint32_t id) {
  std::vector<StreamCore*> ending;
  for (StreamCore* stream : streams)
    if (stream->target == id) ending.push_back(stream);
  for (StreamCore* stream : ending) stream->end(std::strerror(ENOENT));
  pw_thread_loop_signal(loop, false);
}

void PipeWireConnection::State::dispatch(ServerEvent event) {
  std::vector<std::pair<Queue*, std::shared_ptr<ListenerState>>> targets;
  {
    std::lock_guard lock(listenersMutex);
    for (const auto& [id, l] : listeners)
      if (l.event == event) targets.emplace_back(l.queue, l.state);
  }
  for (auto& [target, listener] : targets) {
    target->post([listener = listener] {
      if (listener->active) listener->handler();
    });
  }
}

// Under the loop's lock (on its thread, or from the reconnect).
void PipeWireConnection::State::defaultsMayHaveChanged() {
  if (!connected || !alive) return;
  const std::string sink = resolvedDefault(configuredSink, "Audio/Sink");
  const std::string source = resolvedDefault(configuredSource, "Audio/Source");
  // The last values live on the queue; they are compared there, in the order of the changes.
  queue->post([this, sink, source] {
    if (sink != lastSink) {
      lastSink = sink;
      dispatch(ServerEvent::defaultSinkChanged);
    }
    if (source != lastSource) {
      lastSource = source;
      dispatch(ServerEvent::defaultSourceChanged);
    }
  });
}

void PipeWireConnection::State::onBroken() {
  {
    pw_thread_loop_lock(loop);
    closeCore();
    pw_thread_loop_unlock(loop);
  }
  dispatch(ServerEvent::disconnected);
  retryDelay = options.firstRetry;
  scheduleReconnect();
}

void PipeWireConnection::State::scheduleReconnect() {
  retry = std::make_unique<DelayedWork>(*queue, retryDelay, [this] { tryReconnect(); });
}

void PipeWireConnection::State::tryReconnect() {
  pw_thread_loop_lock(loop);
  if (!alive) {
    pw_thread_loop_unlock(loop);
    return;
  }
  try {
    openCore(options.timeout);
  } catch (const SoundServerError&) {
    pw_thread_loop_unlock(loop);
    retryDelay = std::min(retryDelay * 2, options.lastRetry);
    scheduleReconnect();
    return;
  }
  connected = true;
  diagnostic("sound server reconnected");
  defaultsMayHaveChanged();
  pw_thread_loop_unlock(loop);
  // After the defaults' check, which is posted before it.
  queue->post([this] { dispatch(ServerEvent::reconnected); });
}

// ---------------------------------------------------------------------------------------------

PipeWireConnection::PipeWireConnection(const Options& options) : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->queue = std::make_unique<SerialQueue>("qv.capture.sound");
}

std::shared_ptr<PipeWireConnection> PipeWireConnection::connect(const Options& options) {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
  std::shared_ptr<PipeWireConnection> c(new PipeWireConnection(options));
  State& s = *c->state_;
  s.loop = pw_thread_loop_new("qv.capture.pipewire", nullptr);
  if (!s.loop) throw pipewireError("pw_thread_loop_new", ENOMEM);
  // Only what a capture needs: the native protocol, client nodes, and the metadata's interface
  // for the defaults. No configuration file is read, no D-Bus support is loaded, and PipeWire's
  // own log stays quiet (its warnings are not the helper's diagnostics).
  pw_properties* props =
      pw_properties_new(PW_KEY_CONFIG_NAME, "null", "support.dbus", "false", "log.level", "0",
                        PW_KEY_CLIENT_NAME, "quillon-helper", nullptr);
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), props, 0);
  if (!s.context) throw pipewireError("pw_context_new", errno ? errno : ENOMEM);
  for (const char* module : {"libpipewire-module-protocol-native", "libpipewire-module-client-node",
                             "libpipewire-module-metadata"})
    if (!pw_context_load_module(s.context, module, nullptr, nullptr))
      throw pipewireError("pw_context_load_module", errno ? errno : ENOENT);
  if (pw_thread_loop_start(s.loop) < 0) throw pipewireError("pw_thread_loop_start", EAGAIN);
  pw_thread_loop_lock(s.loop);
  try {
    s.openCore(options.connectTimeout);
  } catch (...) {
    pw_thread_loop_unlock(s.loop);
    throw;
  }
  s.connected = true;
  s.lastSink = s.resolvedDefault(s.configuredSink, "Audio/Sink");
  s.lastSource = s.resolvedDefault(s.configuredSource, "Audio/Source");
  pw_thread_loop_unlock(s.loop);
  return c;
}

PipeWireConnection::~PipeWireConnection() {
  State& s = *state_;
  if (s.loop) {
    pw_thread_loop_lock(s.loop);
    s.alive = false;
    pw_thread_loop_unlock(s.loop);
  }
  // No reconnect runs any more; the queue finishes what was posted.
  s.queue->sync([&] { s.retry.reset(); });
  s.queue.reset();
  if (s.loop) {
    pw_thread_loop_lock(s.loop);
    s.closeCore();
    pw_thread_loop_unlock(s.loop);
    pw_thread_loop_stop(s.loop);
  }
  if (s.context) pw_context_destroy(s.context);
  if (s.loop) pw_thread_loop_destroy(s.loop);
}

bool PipeWireConnection::isConnected() const { return state_->connected.load(); }

bool PipeWireConnection::managesAudio() {
  State& s = *state_;
  pw_thread_loop_lock(s.loop);
  bool audio = s.hasDefaultMetadata;
  for (const auto& [id, node] : s.nodes) audio = audio || isDevice(node->mediaClass);
  pw_thread_loop_unlock(s.loop);
  return audio;
}

namespace {

class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

}  // namespace

ServerInfo PipeWireConnection::serverInfo() {
  State& s = *state_;
  LoopLock lock(s.loop);
  s.waitForSync("pw_core_sync", s.options.timeout);
  ServerInfo info;
  info.serverName = s.serverName;
  info.defaultSink = s.resolvedDefault(s.configuredSink, "Audio/Sink");
  info.defaultSource = s.resolvedDefault(s.configuredSource, "Audio/Source");
  if (!info.defaultSink.empty()) info.defaultSinkMonitor = info.defaultSink + ".monitor";
  return info;
}

std::vector<SinkInfo> PipeWireConnection::sinks() {
  State& s = *state_;
  LoopLock lock(s.loop);
  s.waitForSync("pw_core_sync", s.options.timeout);
  std::vector<SinkInfo> found;
  for (const auto& [id, node] : s.nodes) {
    if (node->mediaClass != "Audio/Sink") continue;
    SinkInfo sink;
    sink.index = node->serial;
    sink.name = node->name;
    sink.monitorSource = node->name + ".monitor";
    sink.rate = s.clockRate;
    sink.channels = static_cast<uint32_t>(s.outputPorts(id, true).size());
    sink.format = DeviceSampleFormat::float32;
    found.push_back(std::move(sink));
  }
  return found;
}

std::vector<SourceInfo> PipeWireConnection::sources() {
  State& s = *state_;
  LoopLock lock(s.loop);
  s.waitForSync("pw_core_sync", s.options.timeout);
  std::vector<SourceInfo> found;
  for (const auto& [id, node] : s.nodes) {
    const bool sink = node->mediaClass == "Audio/Sink";
    if (!sink && !isDevice(node->mediaClass)) continue;
    SourceInfo source;
    source.index = node->serial;
    source.name = sink ? node->name + ".monitor" : node->name;
    source.isMonitor = sink;
    source.rate = s.clockRate;
    source.channels = static_cast<uint32_t>(s.outputPorts(id, sink).size());
    source.format = DeviceSampleFormat::float32;
    found.push_back(std::move(source));
  }
  return found;
}

std::vector<SinkInputInfo> PipeWireConnection::sinkInputs() {
  State& s = *state_;
  LoopLock lock(s.loop);
  s.waitForSync("pw_core_sync", s.options.timeout);
  std::vector<SinkInputInfo> found;
  for (const auto& [id, node] : s.nodes) {
    if (!isPlayback(node->mediaClass)) continue;
    auto sink = s.sinkOf(id);
    if (!sink) continue;  // not playing anywhere (yet)
    SinkInputInfo input;
    input.index = node->serial;
    input.sink = *sink;
    input.client = node->client;
    input.pid = node->pid;
    input.corked = node->corked;
    input.applicationName = node->applicationName;
    input.appId = node->appId;
    found.push_back(std::move(input));
  }
  return found;
}

std::vector<SourceOutputInfo> PipeWireConnection::sourceOutputs() {
  State& s = *state_;
  LoopLock lock(s.loop);
  s.waitForSync("pw_core_sync", s.options.timeout);
  std::vector<SourceOutputInfo> found;
  for (const auto& [id, node] : s.nodes) {
    if (!isCapture(node->mediaClass)) continue;
    SourceOutputInfo output;
    output.index = node->serial;
    output.client = node->client;
    output.pid = node->pid;
    output.corked = node->corked;
    for (const auto& [linkId, link] : s.links) {
      if (link.inputNode != id) continue;
      auto from = s.nodes.find(link.outputNode);
      if (from == s.nodes.end()) continue;
      output.sourceIsMonitor = from->second->mediaClass == "Audio/Sink";
      output.sourceName = from->second->name + (output.sourceIsMonitor ? ".monitor" : "");
      break;
    }
    output.applicationName = node->applicationName;
    output.processBinary = node->processBinary;
    output.appId = node->appId;
    found.push_back(std::move(output));
  }
  return found;
}

std::vector<AudioProcess> PipeWireConnection::audioProcesses() {
  std::vector<SinkInputInfo> inputs;
  try {
    inputs = sinkInputs();
  } catch (const SoundServerError&) {
    return {};
  }
  std::vector<AudioProcess> processes;
  for (const auto& input : inputs) {
    auto appId = AppId::forPid(input.pid);
    if (!appId) appId = input.appId;
    processes.push_back({input.index, input.pid, appId});
  }
  return processes;
}

std::unique_ptr<ServerListener> PipeWireConnection::listen(ServerEvent event, Queue& queue,
                                                           std::function<void()> handler) {
  auto listener = std::make_shared<ListenerState>();
  listener->handler = std::move(handler);
  State& s = *state_;
  uint64_t id;
  {
    std::lock_guard lock(s.listenersMutex);
    id = s.nextListener++;
    s.listeners[id] = State::Listener{event, &queue, listener};
  }
  std::weak_ptr<State> weak = state_;
  return std::make_unique<ServerListener>([weak, id, listener] {
    listener->active = false;
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->listenersMutex);
      state->listeners.erase(id);
    }
  });
}

void PipeWireConnection::lockHandlers() { state_->handlerMutex.lock(); }
void PipeWireConnection::unlockHandlers() { state_->handlerMutex.unlock(); }

bool PipeWireConnection::timedOut(const SoundServerError& error) const {
  return error.code == ETIMEDOUT;
}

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
  s.waitForSync("pw_filter_connect", s.options.timeout);
  // What to capture: one playback stream's output, a sink's monitor ports, or a source's.
  const Node* target = nullptr;
  if (params.monitorStream) {
    target = s.nodeWithSerial(*params.monitorStream);
    if (target && !isPlayback(target->mediaClass)) target = nullptr;
  } else {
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

  const std::string latency = std::to_string(params.rate * params.fragment.count() / 1000) + "/" +
                              std::to_string(params.rate);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
      "Stream/Input/Audio", PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_NODE_DONT_RECONNECT,
      "true", PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_APP_NAME, "quillon-helper", PW_KEY_NODE_NAME,
      ("quillon-helper." + params.name).c_str(), nullptr);
  c->filter = pw_filter_new(s.core->core, params.name.c_str(), props);
  if (!c->filter) throw pipewireError("pw_filter_new", errno ? errno : ENOMEM);
  pw_filter_add_listener(c->filter, &c->listener, &kFilterEvents, c.get());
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
  s.streams.insert(c.get());
  if (pw_filter_connect(c->filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0)
    throw fail("pw_filter_connect", errno ? errno : EIO);

  timespec deadline{};
  pw_thread_loop_get_time(s.loop, &deadline, std::chrono::nanoseconds(params.startTimeout).count());
  for (;;) {
    c->tryLink();
    if (c->failed) throw fail("pw_filter_connect", c->core && c->core->broken ? EPIPE : ENOENT);
    if (c->linked && c->streaming) break;
    if (pw_thread_loop_timed_wait_full(s.loop, &deadline) != 0 && !(c->linked && c->streaming))
      throw fail("pw_filter_connect", ETIMEDOUT);
  }
  c->opened = true;
  return std::make_unique<NativeRecordStream>(std::move(c));
}

}  // namespace qh
