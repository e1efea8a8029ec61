/*
 * Keeps a live model of the server's nodes, ports, links and default devices, and answers
 * questions about devices and streams from it. PipeWire's events fill the model on the loop's
 * thread; the list queries take the loop's lock and make a round trip before they read. Changes
 * reach listeners as work posted to their own queues. A lost core is only marked broken in the
 * event, then closed and reopened from the state's queue with growing delays. The loop's lock
 * guards the model and listenersMutex the listeners, and shutdown must end reconnecting before it
 * closes the core.
 */
#include "platform/pipewire/pipewire_connection.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/impl-module.h>

#include <algorithm>

#include "base/diagnostics.h"
#include "platform/pipewire/pipewire_calls.h"
#include "platform/pipewire/pipewire_state.h"
#include "platform/sound/playback_processes.h"

namespace qh {

using namespace pipewire;

// ---------------------------------------------------------------------------------------------
// The registry's model.

namespace {

// Gets the Node that onGlobal passed when binding. The pointer holds because the node lives on the
// heap and its hook is removed before it is freed.
void onNodeInfo(void* data, const pw_node_info* info) {
  auto* node = static_cast<Node*>(data);
  if (!info) return;
  // Each info carries only what changed.
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) && info->props) {
    const spa_dict* props = info->props;
    // All four fields are written again, so a key missing from the new dictionary does not leave
    // its earlier value behind.
    node->pid = static_cast<int32_t>(number(props, PW_KEY_APP_PROCESS_ID));
    node->applicationName = lookup(props, PW_KEY_APP_NAME);
    node->appId = lookup(props, PW_KEY_APP_ID);
    node->processBinary = lookup(props, PW_KEY_APP_PROCESS_BINARY);
  }
  // Idle, suspended, starting and failed streams all count as corked; only a running one does not.
  if (info->change_mask & PW_NODE_CHANGE_MASK_STATE)
    node->corked = info->state != PW_NODE_STATE_RUNNING;
}

// Zeroed first, because PipeWire skips callbacks that are null. The version tells it how much of
// the struct it may read.
const pw_node_events kNodeEvents = [] {
  pw_node_events e{};
  e.version = PW_VERSION_NODE_EVENTS;
  e.info = onNodeInfo;
  return e;
}();

// Follows the keys for the defaults in effect. The user's preferred devices stand under other keys
// (default.configured.audio.*) and are ignored here.
int onMetadataProperty(void* data, uint32_t subject, const char* key, const char*,
                       const char* value) {
  auto* state = static_cast<PipeWireConnection::State*>(data);
  // The defaults are properties of the core's id; other subjects carry settings of single objects,
  // such as a stream's target.
  if (subject != PW_ID_CORE) return 0;
  // A null key means that all properties of the subject were removed, so both defaults go at once.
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

// Adds one announced object to the model. Ids are shared by all kinds of objects, and kinds not
// handled here are dropped.
void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
              const spa_dict* props) {
  auto* state = static_cast<PipeWireConnection::State*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    auto node = std::make_unique<Node>();
    node->id = id;
    // The serial is what callers see as an index; the id is handed in as the fallback.
    node->serial = number(props, PW_KEY_OBJECT_SERIAL, id);
    node->name = lookup(props, PW_KEY_NODE_NAME).value_or("");
    node->mediaClass = lookup(props, PW_KEY_MEDIA_CLASS).value_or("");
    if (lookup(props, PW_KEY_CLIENT_ID)) node->client = number(props, PW_KEY_CLIENT_ID);
    node->applicationName = lookup(props, PW_KEY_APP_NAME);
    const bool playback = isPlayback(node->mediaClass), capture = isCapture(node->mediaClass);
    // Only streams are bound, since their process and running state come with the node's info.
    // Moving the unique_ptr into the map afterwards does not move the Node, so the hook and the
    // data pointer stay valid.
    if (playback || capture)
      node->proxy = qh_pw_bind_node(state->registry, id, &node->hook, &kNodeEvents, node.get());
    const bool device = isDevice(node->mediaClass);
    // Stored before the notices below, because resolving a default searches this map.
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
    // Stored first, so that linkStreams already finds the new port.
    state->ports[id] = port;
    state->linkStreams();
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    Link link{number(props, PW_KEY_LINK_OUTPUT_NODE), number(props, PW_KEY_LINK_OUTPUT_PORT),
              number(props, PW_KEY_LINK_INPUT_NODE), number(props, PW_KEY_LINK_INPUT_PORT)};
    state->links[id] = link;
    // A stream counts as a sink input only once it is linked to a sink, so a new link can change
    // that list although the node was known. If the node is not known yet, its own announcement
    // gives the notice.
    auto node = state->nodes.find(link.outputNode);
    if (node != state->nodes.end() && isPlayback(node->second->mediaClass))
      state->dispatch(ServerEvent::sinkInputsChanged);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    // The first metadata object named "default" is used, and others are ignored while it is bound.
    if (lookup(props, PW_KEY_METADATA_NAME).value_or("") != "default" || state->metadata) return;
    state->metadataId = id;
    state->metadata =
        qh_pw_bind_metadata(state->registry, id, &state->metadataHook, &kMetadataEvents, state);
  }
}

// The removal carries only an id, so the maps are tried in turn. An id found in none of them
// belongs to a kind that is not tracked.
void onGlobalRemove(void* data, uint32_t id) {
  auto* state = static_cast<PipeWireConnection::State*>(data);
  if (auto node = state->nodes.find(id); node != state->nodes.end()) {
    // Taken out of the map but kept alive to the end of the block: its hook must be unlinked
    // before the memory goes, and its media class is still needed for the notices.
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
    // Copied out, because erasing the link invalidates the reference to it.
    const uint32_t output = link->second.outputNode;
    state->links.erase(link);
    auto node = state->nodes.find(output);
    // When the stream's node went before its links, nothing is found here, and the node's removal
    // has already given the notice.
    if (node != state->nodes.end() && isPlayback(node->second->mediaClass))
      state->dispatch(ServerEvent::sinkInputsChanged);
    return;
  }
  if (id == state->metadataId && state->metadata) {
    spa_hook_remove(&state->metadataHook);
    pw_proxy_destroy(state->metadata);
    state->metadata = nullptr;
    state->metadataId = SPA_ID_INVALID;
    // Without the metadata no default is known, so both resolve to empty names from here on.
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
  // A rate of zero is not taken over; the last known one stays.
  if (uint32_t rate = number(info->props, "default.clock.rate")) state->clockRate = rate;
}

// Wakes the threads in waitForSync, which compare doneSeq with their own number, since the signal
// may be meant for another waiter.
void onCoreDone(void* data, uint32_t id, int seq) {
  auto* state = static_cast<PipeWireConnection::State*>(data);
  if (id != PW_ID_CORE) return;
  state->doneSeq = seq;
  pw_thread_loop_signal(state->loop, false);
}

// The errors of the core itself that end its connection: a hang-up, or a read or write that
// failed on a socket whose server went away (a killed server with messages of ours unread
// resets the connection instead of closing it).
bool endsTheConnection(int res) {
  // PipeWire reports errors as negated errno values, so a res of -32 is looked up as 32, EPIPE on
  // Linux.
  switch (-res) {
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case EIO:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
  auto* state = static_cast<PipeWireConnection::State*>(data);
  // Errors of single objects are not handled here. The check of broken lets one lost core post
  // only one onBroken.
  if (id != PW_ID_CORE || !state->core || state->core->broken) return;
  if (!endsTheConnection(res)) {
    std::string text = message ? message : std::strerror(-res);
    // Other errors are only reported, and the core stays in use.
    if (state->alive) state->queue->post([text] { diagnostic("PipeWire core error: " + text); });
    return;
  }
  // Set before the signal, so that a thread woken in waitForSync sees it and throws EPIPE instead
  // of waiting for its deadline.
  state->core->broken = true;
  state->coreError = -res;
  state->connected = false;
  pw_thread_loop_signal(state->loop, false);
  std::string reason = message ? message : std::strerror(-res);
  // Once the destructor has cleared alive, nothing more may be posted, because the queue is about
  // to go.
  if (!state->alive) return;
  // The core cannot be destroyed inside its own event, so the closing is left to the queue. The
  // bare pointer holds because the destructor finishes the queue before the state goes.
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

// Called with the loop's lock held, which waitForSync needs. Throws on failure and then leaves no
// half-open core behind, so a retry can simply call it again.
void PipeWireConnection::State::openCore(std::chrono::milliseconds timeout) {
  pw_properties* props = nullptr;
  if (options.remote)
    props = pw_properties_new(PW_KEY_REMOTE_NAME, options.remote->c_str(), nullptr);
  // Takes ownership of the properties, also when it fails. Null properties mean the default
  // server.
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
    // The binds that onGlobal makes during this wait are sent after the sync, so stream infos and
    // the defaults may still arrive later.
    waitForSync("pw_core_sync", timeout);
  } catch (...) {
    closeCore();
    throw;
  }
}

// Call it under the loop's lock. It does nothing without a core, so the destructor may call it
// after onBroken already did.
void PipeWireConnection::State::closeCore() {
  if (!core) return;
  // Everything made on the core goes before the core itself, and each hook before its proxy, so
  // that no event reaches a node that is being freed.
  for (auto& [id, node] : nodes) {
    if (!node->proxy) continue;
    spa_hook_remove(&node->hook);
    pw_proxy_destroy(node->proxy);
  }
  nodes.clear();
  ports.clear();
  links.clear();
  if (metadata) {
    spa_hook_remove(&metadataHook);
    pw_proxy_destroy(metadata);
    metadata = nullptr;
  }
  metadataId = SPA_ID_INVALID;
  configuredSink.clear();
  configuredSource.clear();
  // Null when openCore failed to get the registry; its hook was never linked then and must not be
  // removed.
  if (registry) {
    spa_hook_remove(&registryHook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
  }
  spa_hook_remove(&coreHook);
  // The streams still open on it keep it until they are closed.
  core->broken = true;
  core.reset();
}

// Needs the loop's lock, which the timed wait gives up while it sleeps. The model can therefore
// change during this call, and pointers into it must not be kept across it.
void PipeWireConnection::State::waitForSync(const char* what, std::chrono::milliseconds timeout) {
  if (!core || core->broken) throw pipewireError(what, EPIPE);
  const int seq = qh_pw_core_sync(core->core, 0);
  if (seq < 0) throw pipewireError(what, -seq);
  timespec deadline{};
  // An absolute time, fixed once, so wake-ups meant for others do not lengthen the wait.
  pw_thread_loop_get_time(loop, &deadline, std::chrono::nanoseconds(timeout).count());
  // Less-than rather than unequal, because several threads can wait at once: a waiter for 5 that
  // wakes to find 7 is served too.
  while (doneSeq < seq) {
    // Checked again after each wake-up, since the core may have broken or been closed while the
    // lock was released.
    if (!core || core->broken) throw pipewireError(what, EPIPE);
    // A done event that arrives right at the deadline still counts as success.
    if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0 && doneSeq < seq)
      throw pipewireError(what, ETIMEDOUT);
  }
}

// A null mediaClass matches any class. The pointer is good only under the loop's lock and until
// the node is removed.
const Node* PipeWireConnection::State::nodeNamed(const std::string& name,
                                                 const char* mediaClass) const {
  for (const auto& [id, node] : nodes)
    if (node->name == name && (!mediaClass || node->mediaClass == mediaClass)) return node.get();
  return nullptr;
}

// Goes through all nodes, because the map is keyed by id. The server may give an id to a new
// object later, but not a serial.
const Node* PipeWireConnection::State::nodeWithSerial(uint32_t serial) const {
  for (const auto& [id, node] : nodes)
    if (node->serial == serial) return node.get();
  return nullptr;
}

// A sink's monitor ports are outputs as well, so the flag must match exactly. A stereo sink gives
// two ports with monitor true. The pointers refer into the map and last no longer than its
// entries.
std::vector<std::pair<uint32_t, const Port*>> PipeWireConnection::State::outputPorts(
    uint32_t node, bool monitor) const {
  std::vector<std::pair<uint32_t, const Port*>> found;
  for (const auto& [id, port] : ports)
    if (port.node == node && port.output && port.monitor == monitor) found.emplace_back(id, &port);
  return found;
}

// A stream has one link for each channel, and the first that leads to a sink decides. Links to
// anything else are passed over. The result is the serial, to match SinkInfo::index.
std::optional<uint32_t> PipeWireConnection::State::sinkOf(uint32_t streamNode) const {
  for (const auto& [id, link] : links) {
    if (link.outputNode != streamNode) continue;
    auto node = nodes.find(link.inputNode);
    if (node != nodes.end() && node->second->mediaClass == "Audio/Sink")
      return node->second->serial;
  }
  return std::nullopt;
}

// Gives a name only while its node exists, otherwise an empty string. With a sink "out" set as the
// default source, the answer is "out.monitor"; with a microphone set as the default sink, it is
// empty.
std::string PipeWireConnection::State::resolvedDefault(const std::string& configured,
                                                       const char* mediaClass) const {
  if (configured.empty()) return {};
  // Searched without a class, since the default source may be a sink.
  const Node* node = nodeNamed(configured, nullptr);
  if (!node) return {};
  const bool sink = node->mediaClass == "Audio/Sink";
  if (std::strcmp(mediaClass, "Audio/Sink") == 0) return sink ? node->name : std::string();
  // A sink as the default source is its monitor, which the metadata names by the sink.
  if (sink) return node->name + ".monitor";
  return isDevice(node->mediaClass) ? node->name : std::string();
}

void PipeWireConnection::State::dispatch(ServerEvent event) {
  // The targets are copied under the mutex and posted to after it is released, so listen and
  // cancel are not held up by a queue.
  std::vector<std::pair<Queue*, std::shared_ptr<ListenerState>>> targets;
  {
    std::lock_guard lock(listenersMutex);
    for (const auto& [id, l] : listeners)
      if (l.event == event) targets.emplace_back(l.queue, l.state);
  }
  for (auto& [target, listener] : targets) {
    // The shared state keeps the handler alive until this runs. Checking active here, not when
    // posting, drops calls that were queued before the listener was cancelled.
    target->post([listener = listener] {
      if (listener->active) listener->handler();
    });
  }
}

// Under the loop's lock (on its thread, or from the reconnect).
void PipeWireConnection::State::defaultsMayHaveChanged() {
  // While a core is being opened its events arrive with connected still false; whoever opened it
  // looks at the defaults afterwards.
  if (!connected || !alive) return;
  // Resolved here and passed as copies, because the model may be read only under the loop's lock.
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

// Runs on the state's queue. Closing first empties the model, so listeners told of the
// disconnection do not find old devices in it.
void PipeWireConnection::State::onBroken() {
  {
    pw_thread_loop_lock(loop);
    closeCore();
    pw_thread_loop_unlock(loop);
  }
  dispatch(ServerEvent::disconnected);
  // Each new loss starts again from the shortest delay.
  retryDelay = options.firstRetry;
  scheduleReconnect();
}

void PipeWireConnection::State::scheduleReconnect() {
  retry = std::make_unique<DelayedWork>(*queue, retryDelay, [this] { tryReconnect(); });
}

void PipeWireConnection::State::tryReconnect() {
  pw_thread_loop_lock(loop);
  // The destructor clears alive under the same lock, so no core can be opened after that.
  if (!alive) {
    pw_thread_loop_unlock(loop);
    return;
  }
  try {
    openCore(options.timeout);
  } catch (const SoundServerError&) {
    pw_thread_loop_unlock(loop);
    // Doubles up to the limit: with a first delay of 1 s and a last of 5 s, the attempts wait 1,
    // 2, 4, 5 and 5 s.
    retryDelay = std::min(retryDelay * 2, options.lastRetry);
    scheduleReconnect();
    return;
  }
  // Must come before the defaults' check, which returns at once while not connected.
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
  // Made before anything that can fail, because the destructor uses the queue without checking it.
  state_->queue = std::make_unique<SerialQueue>("qv.capture.sound");
}

// Throws when any step fails. The object already exists by then, so its destructor releases
// whatever had been made.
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
  // errno may be unset after a failure, so a fallback keeps the error from carrying code 0.
  if (!s.context) throw pipewireError("pw_context_new", errno ? errno : ENOMEM);
  for (const char* module : {"libpipewire-module-protocol-native", "libpipewire-module-client-node",
                             "libpipewire-module-metadata"})
    if (!pw_context_load_module(s.context, module, nullptr, nullptr))
      throw pipewireError("pw_context_load_module", errno ? errno : ENOENT);
  if (pw_thread_loop_start(s.loop) < 0) throw pipewireError("pw_thread_loop_start", EAGAIN);
  // The loop's thread is running from here on, so the core and the model are touched only under
  // its lock.
  pw_thread_loop_lock(s.loop);
  try {
    s.openCore(options.connectTimeout);
  } catch (...) {
    // Released before the exception leaves, because the destructor then stops the loop, which
    // joins a thread that needs this lock.
    pw_thread_loop_unlock(s.loop);
    throw;
  }
  s.connected = true;
  // Normally these belong to the queue. Writing them here works because defaultsMayHaveChanged
  // posts nothing until connected is set, and the lock is still held.
  s.lastSink = s.resolvedDefault(s.configuredSink, "Audio/Sink");
  s.lastSource = s.resolvedDefault(s.configuredSource, "Audio/Source");
  pw_thread_loop_unlock(s.loop);
  return c;
}

// The order matters: forbid new work, finish the queue, close the core, stop the thread, and only
// then free the context and its loop. The null checks serve a connect that failed halfway.
PipeWireConnection::~PipeWireConnection() {
  State& s = *state_;
  if (s.loop) {
    pw_thread_loop_lock(s.loop);
    // Set under the lock, so that an event or a reconnect in progress has either finished or will
    // see it.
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
    // Called without the lock, since it waits for the loop's thread to end.
    pw_thread_loop_stop(s.loop);
  }
  if (s.context) pw_context_destroy(s.context);
  if (s.loop) pw_thread_loop_destroy(s.loop);
}

bool PipeWireConnection::isConnected() const { return state_->connected.load(); }

// Reads the model as it stands, without a round trip, so it does not throw. After closeCore the
// model is empty and the answer is false.
bool PipeWireConnection::managesAudio() {
  State& s = *state_;
  pw_thread_loop_lock(s.loop);
  bool audio = false;
  for (const auto& [id, node] : s.nodes) audio = audio || isDevice(node->mediaClass);
  pw_thread_loop_unlock(s.loop);
  return audio;
}

ServerInfo PipeWireConnection::serverInfo() {
  State& s = *state_;
  // A scoped lock, because waitForSync can throw.
  LoopLock lock(s.loop);
  s.waitForSync("pw_core_sync", s.options.timeout);
  ServerInfo info;
  info.serverName = s.serverName;
  info.defaultSink = s.resolvedDefault(s.configuredSink, "Audio/Sink");
  info.defaultSource = s.resolvedDefault(s.configuredSource, "Audio/Source");
  // Left empty without a default sink, rather than becoming a bare ".monitor".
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
    // The rate of the server's clock, the same for every sink, not one read from the device.
    sink.rate = s.clockRate;
    // Counts the monitor ports, one for each channel; it is 0 until the sink's ports have been
    // announced.
    sink.channels = static_cast<uint32_t>(s.outputPorts(id, true).size());
    sink.format = DeviceSampleFormat::float32;
    found.push_back(std::move(sink));
  }
  return found;
}

// Lists each sink a second time as its monitor. A sink "out" with serial 52 appears as source 52,
// "out.monitor", so the index alone does not tell the two apart; isMonitor does.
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
    // Links refer to nodes by id, so the map's key is passed here and not the serial.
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

// Unlike sinkInputs, this also lists streams that are not linked to anything; their source name is
// then left unset.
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
    // The first link from a known node names the source, and the other channels' links are not
    // looked at. A capture linked straight to a playback stream gets that stream's name.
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

std::vector<AudioProcess> PipeWireConnection::audioProcesses() { return playbackProcesses(*this); }

// The connection keeps only a pointer to the queue, so the queue must outlive the listener. The
// handler runs there, not on the loop's thread.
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
  // Weak, so that a listener may outlive the connection without keeping its state alive.
  std::weak_ptr<State> weak = state_;
  return std::make_unique<ServerListener>([weak, id, listener] {
    // Comes first and needs no connection, so calls already posted are dropped even when the state
    // is gone.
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
  // waitForSync throws this code when the server is too slow to answer and EPIPE when the
  // connection is lost.
  return error.code == ETIMEDOUT;
}

}  // namespace qh
