// The PipeWire connection's inner state, shared by the connection (pipewire_connection.cc) and
// its record streams (pipewire_record_stream.cc). Internal to this folder.
#pragma once

#include <nlohmann/json.hpp>
#include <pipewire/pipewire.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/dispatch.h"
#include "platform/pipewire/pipewire_connection.h"

namespace qh {

namespace pipewire {

inline SoundServerError pipewireError(const std::string& operation, int code) {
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

inline std::optional<std::string> lookup(const spa_dict* props, const char* key) {
  const char* v = props ? spa_dict_lookup(props, key) : nullptr;
  if (!v) return std::nullopt;
  return std::string(v);
}

inline uint32_t number(const spa_dict* props, const char* key, uint32_t otherwise = 0) {
  auto v = lookup(props, key);
  if (!v || v->empty()) return otherwise;
  char* end = nullptr;
  unsigned long n = std::strtoul(v->c_str(), &end, 10);
  return end && *end == '\0' ? static_cast<uint32_t>(n) : otherwise;
}

// A default's metadata value: {"name":"speakers"}.
inline std::string defaultName(const char* value) {
  if (!value) return {};
  auto json = nlohmann::json::parse(value, nullptr, false);
  if (!json.is_object() || !json.contains("name") || !json["name"].is_string()) return {};
  return json["name"].get<std::string>();
}

inline bool isPlayback(const std::string& mediaClass) {
  return mediaClass == "Stream/Output/Audio";
}
inline bool isCapture(const std::string& mediaClass) { return mediaClass == "Stream/Input/Audio"; }
inline bool isDevice(const std::string& mediaClass) {
  return mediaClass == "Audio/Sink" || mediaClass == "Audio/Source" ||
         mediaClass == "Audio/Source/Virtual" || mediaClass == "Audio/Duplex";
}

class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

struct StreamCore;

}  // namespace pipewire

struct PipeWireConnection::State {
  PipeWireConnection::Options options;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;

  // Under the loop's lock.
  std::shared_ptr<pipewire::CoreHandle> core;
  spa_hook coreHook{};
  pw_registry* registry = nullptr;
  spa_hook registryHook{};
  pw_proxy* metadata = nullptr;
  uint32_t metadataId = SPA_ID_INVALID;
  spa_hook metadataHook{};
  int doneSeq = -1;
  int coreError = 0;  // the error that broke the core, or 0
  std::map<uint32_t, std::unique_ptr<pipewire::Node>> nodes;
  std::map<uint32_t, pipewire::Port> ports;
  std::map<uint32_t, pipewire::Link> links;
  std::string configuredSink, configuredSource;  // as the metadata names them
  std::string serverName = "PipeWire";
  uint32_t clockRate = 48000;
  std::set<pipewire::StreamCore*> streams;
  bool alive = true;

  std::atomic<bool> connected{false};
  std::mutex handlerMutex;  // the data handlers run under it

  struct Listener {
    ServerEvent event;
    Queue* queue;
    std::shared_ptr<pipewire::ListenerState> state;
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
  const pipewire::Node* nodeNamed(const std::string& name, const char* mediaClass) const;
  const pipewire::Node* nodeWithSerial(uint32_t serial) const;
  std::vector<std::pair<uint32_t, const pipewire::Port*>> outputPorts(uint32_t node,
                                                                      bool monitor) const;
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

}  // namespace qh
