// The process's one connection to the sound server (PulseAudio, or PipeWire's pulse server):
// a threaded main loop and a context, owned by this object and shared by every audio component.
//
// libpulse runs its callbacks on the main loop's thread with the loop locked; ours post to a
// queue, or, for a record stream's fragments, convert and store them there and return. The
// connection keeps its own serial queue
// ("qv.capture.sound") where it follows the server's defaults and reconnects: libpulse does not
// reconnect a context whose server went away, so on "Connection terminated" the connection makes
// a new context, retrying until the server is back, and tells its listeners.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/sound/capture_server.h"

namespace qh {

class SerialQueue;
class DelayedWork;

// A SoundServerError for `operation` with a libpulse error code.
SoundServerError pulseError(const std::string& operation, int code);

class PulseConnection final : public CaptureServer,
                              public std::enable_shared_from_this<PulseConnection> {
 public:
  struct Options {
    // The server address ("unix:/run/user/1000/pulse/native"); libpulse's default when absent.
    std::optional<std::string> server;
    std::string clientName = "quillon-helper";
    // A connection attempt that has not succeeded by then fails.
    std::chrono::milliseconds connectTimeout{5000};
    // Retry cadence after a lost connection: doubling from first to last.
    std::chrono::milliseconds firstRetry{250};
    std::chrono::milliseconds lastRetry{2000};
  };

  // Any thread. Connects, waiting at most connectTimeout. Throws SoundServerError
  // ("pa_context_connect failed (Connection refused)") when no server answers.
  static std::shared_ptr<PulseConnection> connect(Options options);
  ~PulseConnection() override;

  // SoundServer. Blocking queries: never from the main loop's thread. While the connection is
  // down they fail with "... failed (Bad state)".
  ServerInfo serverInfo() override;
  std::vector<SinkInfo> sinks() override;
  std::vector<SourceInfo> sources() override;
  std::vector<SinkInputInfo> sinkInputs() override;
  std::vector<SourceOutputInfo> sourceOutputs() override;
  std::vector<AudioProcess> audioProcesses() override;
  bool supportsStreamCapture() override;
  std::unique_ptr<ServerListener> listen(ServerEvent event, Queue& queue,
                                         std::function<void()> handler) override;

  bool isConnected() const override { return connected_.load(); }

  // CaptureServer: record streams (record_stream.h), their handlers under the main loop's lock.
  std::unique_ptr<OpenRecordStream> openRecordStream(const RecordStreamParams& params, Queue& queue,
                                                     RecordDataHandler onData,
                                                     RecordEndHandler onEnded) override;
  void lockHandlers() override { pa_threaded_mainloop_lock(mainloop_); }
  void unlockHandlers() override { pa_threaded_mainloop_unlock(mainloop_); }
  bool timedOut(const SoundServerError& error) const override {
    return error.code == PA_ERR_TIMEOUT;
  }

  // The main loop's lock, for stream work. Not reentrant; never held while waiting on a queue.
  class Lock {
   public:
    explicit Lock(PulseConnection& c);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };
  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  // Under Lock. The current context, or nullptr while reconnecting.
  pa_context* context(const Lock&) const { return context_; }
  // Under Lock. Waits for a signal of the main loop, at most until `deadline`; false on time-out.
  bool waitUntil(const Lock&, std::chrono::steady_clock::time_point deadline);

  // Called (on the main loop thread, under the lock) when a context callback signals waiters.
  void signalWaiters() { pa_threaded_mainloop_signal(mainloop_, 0); }

 private:
  explicit PulseConnection(Options options);

  // Under Lock: a new context, connected, or a throw.
  void openContext(const Lock&);
  void closeContext(const Lock&);
  // Runs an introspection operation and waits for it to finish.
  void await(const Lock&, pa_operation* op, const char* what);
  // One list query: `request` is a pa_context_get_*_info_list call, `what` its name; each item
  // becomes the value `toValue` makes of it (on the main loop's thread).
  template <class Info, class Value>
  std::vector<Value> list(const Lock& lock,
                          pa_operation* (*request)(pa_context*,
                                                   void (*)(pa_context*, const Info*, int, void*),
                                                   void*),
                          Value (*toValue)(const Info&), const char* what);

  // On queue_.
  void onContextFailed();
  void scheduleReconnect();
  void tryReconnect();
  struct Defaults {
    std::string sink, source;  // empty while the named device is missing
  };
  Defaults currentDefaults();
  void refreshDefaults();
  void refreshDefaultsNowAndLater();
  static constexpr std::chrono::milliseconds kLateDefaultsDelay{1000};
  void dispatch(ServerEvent event);

  static void contextStateThunk(pa_context* c, void* self);
  static void subscribeThunk(pa_context* c, pa_subscription_event_type_t t, uint32_t index,
                             void* self);

  Options options_;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;  // under the main loop's lock
  bool alive_ = true;              // under the main loop's lock: callbacks may post
  std::atomic<bool> connected_{false};

  struct Listener {
    ServerEvent event;
    Queue* queue;
    std::shared_ptr<void> state;  // the handler and its active flag
  };
  struct Listeners {
    std::mutex mutex;
    uint64_t nextId = 1;
    std::map<uint64_t, Listener> byId;
  };
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();

  // On queue_.
  Defaults lastDefaults_;
  std::chrono::milliseconds retryDelay_{0};
  std::unique_ptr<DelayedWork> retry_;
  std::unique_ptr<DelayedWork> lateDefaults_;  // the second look after a device came or went

  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace qh
