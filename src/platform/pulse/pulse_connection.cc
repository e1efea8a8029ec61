/*
 * Turns libpulse's asynchronous replies and events into blocking queries and queued notifications,
 * over one context on a threaded main loop. A query takes the loop's lock, starts an operation and
 * sleeps in await until a callback on the loop's thread signals it. State and subscription
 * callbacks only signal or post to the serial queue, where loss, reconnection and default tracking
 * run in turn and end in dispatch to the listeners. The lock is not reentrant, so code that
 * already holds it calls list, not the public queries. context_ is null from a loss until
 * openContext succeeds again.
 */
#include "platform/pulse/pulse_connection.h"

#include <pulse/timeval.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "base/diagnostics.h"
#include "base/dispatch.h"
#include "platform/sound/playback_processes.h"

namespace qh {

namespace {

using Clock = std::chrono::steady_clock;
// Bounds one await, not a whole method: serverInfo and sourceOutputs make two requests each, so
// they can take about twice this.
constexpr std::chrono::seconds kQueryTimeout{5};

// A missing and an empty property both come back as nothing. The value is copied because the list
// belongs to libpulse and the callback's info is gone once it returns.
std::optional<std::string> property(const pa_proplist* props, const char* key) {
  if (!props) return std::nullopt;
  const char* value = pa_proplist_gets(props, key);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// 0 stands for an unknown process. The whole text must be a number: "1234" gives 1234, while "12a"
// (parsing stops at the "a"), "-5" and "3000000000" (above INT32_MAX) all give 0.
int32_t pidProperty(const pa_proplist* props) {
  auto text = property(props, PA_PROP_APPLICATION_PROCESS_ID);
  if (!text) return 0;
  char* end = nullptr;
  long value = std::strtol(text->c_str(), &end, 10);
  if (*end != '\0' || value <= 0 || value > INT32_MAX) return 0;
  return static_cast<int32_t>(value);
}

// Turns libpulse's "no client" mark into an absent value, so that it cannot be taken for a real
// index.
std::optional<uint32_t> clientIndex(uint32_t index) {
  if (index == PA_INVALID_INDEX) return std::nullopt;
  return index;
}

// libpulse may leave a name null, and building a std::string from null is undefined.
std::string text(const char* s) { return s ? s : ""; }

// libpulse authenticates a client with the cookie in ~/.config/pulse/cookie, and when there is
// none it makes one there on the first connection. A cookie made up like that authenticates
// nobody (a server that wants one has its own), so when no cookie exists, and none is named by
// PULSE_COOKIE or a client.conf, the connection takes a made-up one held in memory instead, and
// the helper writes nothing into the home folder. The path of that cookie, or nothing.
std::optional<std::string> throwawayCookiePath() {
  namespace fs = std::filesystem;
  // Worked out once per process, on the first connection. Reconnects reuse the answer, even if a
  // cookie file has appeared since.
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    if (std::getenv("PULSE_COOKIE")) return std::nullopt;
    const char* home = std::getenv("HOME");
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    fs::path config;
    // XDG_CONFIG_HOME wins over HOME: "/x" gives "/x/pulse", while a HOME of "/home/u" alone gives
    // "/home/u/.config/pulse".
    if (configHome && *configHome) {
      config = fs::path(configHome) / "pulse";
    } else if (home && *home) {
      config = fs::path(home) / ".config" / "pulse";
    } else {
      return std::nullopt;
    }
    std::error_code error;
    // A plain missing file sets no error here, so a set error means the path could not be
    // examined. That counts as "there may be a cookie" and leaves the choice to libpulse.
    if (fs::exists(config / "cookie", error) || error) return std::nullopt;
    if (home && *home && (fs::exists(fs::path(home) / ".pulse-cookie", error) || error)) {
      return std::nullopt;
    }
    std::vector<fs::path> confs = {config / "client.conf", "/etc/pulse/client.conf"};
    if (const char* named = std::getenv("PULSE_CLIENTCONFIG")) confs.emplace_back(named);
    // The error_code forms do not throw: a missing folder just ends the loop, and the files
    // gathered so far are still read.
    for (fs::directory_iterator it("/etc/pulse/client.conf.d", error), end; !error && it != end;
         it.increment(error)) {
      confs.push_back(it->path());
    }
    for (const fs::path& conf : confs) {
      // A file that is absent or unreadable yields no lines and so names no cookie.
      std::ifstream in(conf);
      for (std::string line; std::getline(in, line);) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == ';' || line[start] == '#') continue;
        // Matches the key anywhere in a line that is not a comment, in either spelling. A false
        // match only leaves libpulse to its usual way.
        if (line.find("cookie-file") != std::string::npos ||
            line.find("cookie_file") != std::string::npos) {
          return std::nullopt;
        }
      }
    }
    // Kept open for the life of the process; libpulse opens it again by its /proc path.
    const int fd = memfd_create("quillon-helper-pulse-cookie", MFD_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::array<char, 256> cookie{};
    // A short count from either call is a failure too, since the file would then hold less than
    // the full cookie. The descriptor is closed because nobody will be given its path.
    if (getrandom(cookie.data(), cookie.size(), 0) != static_cast<ssize_t>(cookie.size()) ||
        write(fd, cookie.data(), cookie.size()) != static_cast<ssize_t>(cookie.size())) {
      close(fd);
      return std::nullopt;
    }
    // Opening this path makes a new file description that starts at offset 0, so the reader gets
    // the whole cookie although the write left this descriptor at the end.
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

}  // namespace

// The numeric code travels beside the text because timedOut compares it with PA_ERR_TIMEOUT.
SoundServerError pulseError(const std::string& operation, int code) {
  return SoundServerError(operation, code, pa_strerror(code));
}

// Must not be taken on the main loop's own thread, which already holds the lock while it runs
// callbacks.
PulseConnection::Lock::Lock(PulseConnection& c) : loop_(c.mainloop_) {
  pa_threaded_mainloop_lock(loop_);
}
PulseConnection::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

std::shared_ptr<PulseConnection> PulseConnection::connect(Options options) {
  // The constructor is private, out of make_shared's reach. If a later step throws, the destructor
  // cleans up, which works without a context as well.
  std::shared_ptr<PulseConnection> connection(new PulseConnection(std::move(options)));
  {
    // The scope ends before currentDefaults below, whose queries take the same lock themselves.
    Lock lock(*connection);
    connection->openContext(lock);
  }
  connection->connected_ = true;
  auto defaults = connection->currentDefaults();
  // Set on the queue because server events may already be running refreshDefaults there. Later
  // refreshes then compare with the real defaults instead of empty names.
  connection->queue_->sync([&] { connection->lastDefaults_ = defaults; });
  return connection;
}

PulseConnection::PulseConnection(Options options)
    : options_(std::move(options)), queue_(std::make_unique<SerialQueue>("qv.capture.sound")) {
  mainloop_ = pa_threaded_mainloop_new();
  if (!mainloop_) throw pulseError("pa_threaded_mainloop_new", PA_ERR_INTERNAL);
  pa_threaded_mainloop_set_name(mainloop_, "pulse-mainloop");
  // The destructor does not run when a constructor throws, so the loop is freed by hand here.
  if (pa_threaded_mainloop_start(mainloop_) < 0) {
    pa_threaded_mainloop_free(mainloop_);
    throw pulseError("pa_threaded_mainloop_start", PA_ERR_INTERNAL);
  }
}

// The order matters: first callbacks stop posting, then the queue drains and goes, then the
// context closes, and the loop its callbacks ran on goes last.
PulseConnection::~PulseConnection() {
  {
    Lock lock(*this);
    alive_ = false;
  }
  // Work already on the queue finishes (bounded by the connect time-out); the rest is dropped.
  queue_->sync([this] {
    // Reset on the queue, where these two are also assigned, so neither is being replaced at the
    // same moment.
    retry_.reset();
    lateDefaults_.reset();
  });
  queue_.reset();
  {
    Lock lock(*this);
    closeContext(lock);
  }
  // Stopping joins the loop's thread, which needs the lock to finish, so the lock must be free by
  // now.
  pa_threaded_mainloop_stop(mainloop_);
  pa_threaded_mainloop_free(mainloop_);
}

// True means only that some signal came, perhaps meant for another waiter, so callers check their
// own condition again in a loop. A deadline already past returns false without sleeping.
bool PulseConnection::waitUntil(const Lock&, Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return false;
  struct Timer {
    pa_threaded_mainloop* loop;
    bool fired = false;
  } timer{mainloop_};
  timeval tv;
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  // Wall-clock time, which the main loop converts to its own clock.
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, static_cast<pa_usec_t>(usec));
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
  pa_time_event* event = api->time_new(
      api, &tv,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto* t = static_cast<Timer*>(userdata);
        t->fired = true;
        pa_threaded_mainloop_signal(t->loop, 0);
      },
      &timer);
  // Gives up the lock while asleep and holds it again on return, so anything it guards, context_
  // included, may have changed.
  pa_threaded_mainloop_wait(mainloop_);
  // Freed before the lock is released, because the event points at the Timer on this stack frame.
  api->time_free(event);
  return !timer.fired;
}

// Works on a local context and stores it in context_ only once it is ready and subscribed. Every
// failure before that leaves context_ null, as it was.
void PulseConnection::openContext(const Lock& lock) {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, options_.clientName.c_str());
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, QH_HOST_BUNDLE_ID ".helper");
  pa_context* ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_),
                                                 options_.clientName.c_str(), props);
  pa_proplist_free(props);
  if (!ctx) throw pulseError("pa_context_new", PA_ERR_INTERNAL);
  pa_context_set_state_callback(ctx, &PulseConnection::contextStateThunk, this);
  if (auto cookie = throwawayCookiePath()) {
    // Only a path is stored here; a cookie that cannot be read leaves libpulse's own way.
    (void)pa_context_load_cookie_from_file(ctx, cookie->c_str());
  }

  // The callback is cleared first, so that disconnecting does not call back into this object.
  // Callers read the error code before this releases the context it comes from.
  auto fail = [&](int code) {
    pa_context_set_state_callback(ctx, nullptr, nullptr);
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    return pulseError("pa_context_connect", code);
  };
  // Never start a server of our own: a missing server is an error the host must see.
  const char* server = options_.server ? options_.server->c_str() : nullptr;
  if (pa_context_connect(ctx, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    throw fail(pa_context_errno(ctx));
  // One deadline covers the whole handshake, however many states the context passes through.
  auto deadline = Clock::now() + options_.connectTimeout;
  for (;;) {
    pa_context_state_t state = pa_context_get_state(ctx);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) throw fail(pa_context_errno(ctx));
    // The context may have become ready just as the timer fired, so the state is read again before
    // giving up.
    if (!waitUntil(lock, deadline) && pa_context_get_state(ctx) != PA_CONTEXT_READY)
      throw fail(PA_ERR_TIMEOUT);
  }
  pa_context_set_subscribe_callback(ctx, &PulseConnection::subscribeThunk, this);
  auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
      PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
  pa_operation* op = pa_context_subscribe(ctx, mask, nullptr, nullptr);
  if (!op) throw fail(pa_context_errno(ctx));
  // The subscription takes effect in order with later requests; its reply needs no wait.
  pa_operation_unref(op);
  context_ = ctx;
}

// Does nothing without a context. The callbacks go first because disconnecting changes the state,
// which would otherwise be reported as a lost connection.
void PulseConnection::closeContext(const Lock&) {
  if (!context_) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

void PulseConnection::contextStateThunk(pa_context* c, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  // Signals before the checks below: while openContext waits, its new context is not yet in
  // context_ and would be turned away there, leaving the wait to time out.
  pa_threaded_mainloop_signal(self->mainloop_, 0);
  if (!self->alive_ || c != self->context_) return;
  if (PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) return;
  // Posted rather than handled here, as the context should not be torn down inside its own
  // callback.
  self->queue_->post([self] { self->onContextFailed(); });
}

void PulseConnection::subscribeThunk(pa_context* c, pa_subscription_event_type_t t, uint32_t,
                                     void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  if (!self->alive_ || c != self->context_) return;
  // The event value packs the kind of object and the kind of change together; the mask picks out
  // the object. No query can be made here, since it would wait for the very thread it runs on.
  switch (t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SERVER:
      self->queue_->post([self] { self->refreshDefaults(); });
      break;
    case PA_SUBSCRIPTION_EVENT_SINK:
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      // PipeWire's pulse server moves its default to a device that appears or goes (a
      // restarted server restoring the chosen one, say) without a server event: look again.
      if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE)
        self->queue_->post([self] { self->refreshDefaultsNowAndLater(); });
      break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      self->queue_->post([self] { self->dispatch(ServerEvent::sinkInputsChanged); });
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
      self->queue_->post([self] { self->dispatch(ServerEvent::sourceOutputsChanged); });
      break;
    default:
      break;
  }
}

void PulseConnection::onContextFailed() {
  queue_->assertCurrent("onContextFailed");
  std::string reason;
  {
    Lock lock(*this);
    // A second failure notice for the same loss finds the context already closed and stops here,
    // so listeners hear of it once.
    if (!context_) return;
    // Read before closing, since the error belongs to the context.
    reason = pa_strerror(pa_context_errno(context_));
    closeContext(lock);
  }
  connected_ = false;
  diagnostic("sound server connection lost (" + reason + "); reconnecting");
  dispatch(ServerEvent::disconnected);
  // Each new loss starts again from the short delay, whatever an earlier outage had reached.
  retryDelay_ = options_.firstRetry;
  scheduleReconnect();
}

void PulseConnection::scheduleReconnect() {
  retry_ = std::make_unique<DelayedWork>(*queue_, retryDelay_, [this] { tryReconnect(); });
}

// Holds up the queue for as long as openContext takes, at most about connectTimeout. The lock ends
// with the try block, so the queries in refreshDefaults can take it.
void PulseConnection::tryReconnect() {
  queue_->assertCurrent("tryReconnect");
  try {
    Lock lock(*this);
    if (!alive_) return;
    openContext(lock);
  } catch (const SoundServerError&) {
    // With the default options the waits are 250, 500, 1000 and 2000 ms, then 2000 ms each time.
    retryDelay_ = std::min(retryDelay_ * 2, options_.lastRetry);
    scheduleReconnect();
    return;
  }
  connected_ = true;
  diagnostic("sound server reconnected");
  // Comes before the reconnected event, so a default that changed during the outage is posted to
  // listeners first.
  refreshDefaults();
  dispatch(ServerEvent::reconnected);
}

PulseConnection::Defaults PulseConnection::currentDefaults() {
  // A default names a device that need not exist yet (PipeWire restores the chosen one before
  // it appears): it counts only once it does, so its arrival is a change the owners hear of.
  ServerInfo info = serverInfo();
  Defaults defaults;
  // serverInfo fills the monitor's name only when the server knows the sink, so an empty one means
  // the default sink does not exist at the moment.
  if (!info.defaultSinkMonitor.empty()) defaults.sink = info.defaultSink;
  if (!info.defaultSource.empty()) {
    auto list = sources();
    if (std::any_of(list.begin(), list.end(),
                    [&](const SourceInfo& s) { return s.name == info.defaultSource; }))
      defaults.source = info.defaultSource;
  }
  return defaults;
}

// Holds a single pending second look: a further device event replaces it.
void PulseConnection::refreshDefaultsNowAndLater() {
  queue_->assertCurrent("refreshDefaultsNowAndLater");
  refreshDefaults();
  // The session manager may switch the default to a device a moment after the device appeared,
  // and PipeWire's pulse server then says nothing: look once more when that has happened.
  lateDefaults_ =
      std::make_unique<DelayedWork>(*queue_, kLateDefaultsDelay, [this] { refreshDefaults(); });
}

// A default that vanishes is a change too, as its name becomes empty. If the query fails,
// lastDefaults_ keeps its old value, so the next refresh that succeeds still sees the difference.
void PulseConnection::refreshDefaults() {
  queue_->assertCurrent("refreshDefaults");
  Defaults now;
  try {
    now = currentDefaults();
  } catch (const SoundServerError&) {
    return;  // the connection is going; the reconnect refreshes again
  }
  if (now.sink != lastDefaults_.sink) {
    lastDefaults_.sink = now.sink;
    dispatch(ServerEvent::defaultSinkChanged);
  }
  if (now.source != lastDefaults_.source) {
    lastDefaults_.source = now.source;
    dispatch(ServerEvent::defaultSourceChanged);
  }
}

// ---------------------------------------------------------------------------------------------
// Listeners

struct ListenerState {
  // Atomic because the listener may be dropped on one thread while its handler's queue reads the
  // flag on another.
  std::atomic<bool> active{true};
  std::function<void()> handler;
};

std::unique_ptr<ServerListener> PulseConnection::listen(ServerEvent event, Queue& queue,
                                                        std::function<void()> handler) {
  auto state = std::make_shared<ListenerState>();
  state->handler = std::move(handler);
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(listeners_->mutex);
    // Ids are not reused, so dropping a listener removes its own entry and no later one.
    id = listeners_->nextId++;
    listeners_->byId[id] = Listener{event, &queue, std::shared_ptr<void>(state)};
  }
  // Weak, so that a listener outliving the connection finds the table gone instead of touching
  // freed memory.
  std::weak_ptr<Listeners> weak = listeners_;
  return std::make_unique<ServerListener>([weak, id, state] {
    // Cleared first, so a handler already posted but not yet started is skipped. One that is
    // already running is not waited for.
    state->active = false;
    if (auto listeners = weak.lock()) {
      std::lock_guard<std::mutex> lock(listeners->mutex);
      listeners->byId.erase(id);
    }
  });
}

// Copies the matching targets under the mutex and posts after releasing it, so posting never
// happens with the table locked. They go out in order of registration, and each posted call keeps
// its handler's state alive.
void PulseConnection::dispatch(ServerEvent event) {
  std::vector<std::pair<Queue*, std::shared_ptr<ListenerState>>> targets;
  {
    std::lock_guard<std::mutex> lock(listeners_->mutex);
    for (const auto& [id, l] : listeners_->byId)
      if (l.event == event)
        targets.emplace_back(l.queue, std::static_pointer_cast<ListenerState>(l.state));
  }
  for (auto& target : targets) {
    target.first->post([state = target.second] {
      if (state->active) state->handler();
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Queries

void PulseConnection::await(const Lock& lock, pa_operation* op, const char* what) {
  // Tested before the operation, because the error code for a refused request can only be read
  // from a context.
  if (!context_) throw pulseError(what, PA_ERR_BADSTATE);
  if (!op) throw pulseError(what, pa_context_errno(context_));
  auto deadline = Clock::now() + kQueryTimeout;
  // Loops because the loop's signal is shared: a timer or another query's reply can wake this wait
  // too.
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (!waitUntil(lock, deadline) && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      // Cancelling guarantees that the callback will not run later. It would otherwise write into
      // the caller's Query, which the throw below takes off the stack.
      pa_operation_cancel(op);
      pa_operation_unref(op);
      throw pulseError(what, PA_ERR_TIMEOUT);
    }
  }
  bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  if (!done) {
    // The queue may have closed the context while the wait had given up the lock, so it is checked
    // again.
    int code = context_ ? pa_context_errno(context_) : PA_ERR_CONNECTIONTERMINATED;
    // A code of 0 would read as success, so the failure is reported as a terminated connection
    // instead.
    throw pulseError(what, code ? code : PA_ERR_CONNECTIONTERMINATED);
  }
}

ServerInfo PulseConnection::serverInfo() {
  struct Query {
    PulseConnection* connection;
    ServerInfo info;
    bool found = false;
  } query{this};
  Lock lock(*this);
  if (!context_) throw pulseError("pa_context_get_server_info", PA_ERR_BADSTATE);
  await(lock,
        pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* i, void* userdata) {
              auto* q = static_cast<Query*>(userdata);
              // A failed request calls back with null; the names then stay empty, but the waiter
              // is still woken.
              if (i) {
                q->info.serverName = text(i->server_name);
                q->info.defaultSink = text(i->default_sink_name);
                q->info.defaultSource = text(i->default_source_name);
              }
              q->connection->signalWaiters();
            },
            &query),
        "pa_context_get_server_info");
  // Without a default sink there is no monitor to look up, and its name stays empty.
  if (query.info.defaultSink.empty()) return query.info;
  await(lock,
        pa_context_get_sink_info_by_name(
            context_, query.info.defaultSink.c_str(),
            [](pa_context*, const pa_sink_info* i, int eol, void* userdata) {
              // An unknown name brings no item and a negative eol. That still signals, and leaves
              // the monitor's name empty instead of throwing.
              auto* q = static_cast<Query*>(userdata);
              if (!eol && i) q->info.defaultSinkMonitor = text(i->monitor_source_name);
              if (eol) q->connection->signalWaiters();
            },
            &query),
        "pa_context_get_sink_info_by_name");
  return query.info;
}

// The callback has to be a plain function pointer and cannot capture, so the connection, the
// converter and the results all reach it through the userdata pointer.
template <class Info, class Value>
std::vector<Value> PulseConnection::list(
    const Lock& lock,
    pa_operation* (*request)(pa_context*, void (*)(pa_context*, const Info*, int, void*), void*),
    Value (*toValue)(const Info&), const char* what) {
  // Filled on the main loop's thread; read here once the operation is done.
  struct Query {
    PulseConnection* connection;
    Value (*toValue)(const Info&);
    std::vector<Value> items;
  } query{this, toValue, {}};
  // Checked here as well as in await, because the request below is made with the context before
  // await is entered.
  if (!context_) throw pulseError(what, PA_ERR_BADSTATE);
  await(lock,
        request(
            context_,
            [](pa_context*, const Info* i, int eol, void* userdata) {
              auto* q = static_cast<Query*>(userdata);
              // Converted inside the callback because libpulse's struct is valid only there. The
              // converter runs with the loop locked, so it must not query or lock.
              if (!eol && i) q->items.push_back(q->toValue(*i));
              if (eol) q->connection->signalWaiters();
            },
            &query),
        what);
  // A member of a local struct is not moved on return by itself; without the move the whole list
  // would be copied.
  return std::move(query.items);
}

namespace {

// The NE formats are those in the machine's own byte order: on a little-endian machine s16le gives
// int16, while s16be gives other.
DeviceSampleFormat formatOf(const pa_sample_spec& sample) {
  switch (sample.format) {
    case PA_SAMPLE_S16NE:
      return DeviceSampleFormat::int16;
    case PA_SAMPLE_FLOAT32NE:
      return DeviceSampleFormat::float32;
    default:
      return DeviceSampleFormat::other;
  }
}

// The values are matched by position, so their order must follow the fields of SinkInfo; the
// converters for sources and sink inputs below work the same way.
SinkInfo sinkOf(const pa_sink_info& i) {
  return {i.index,
          text(i.name),
          text(i.monitor_source_name),
          i.sample_spec.rate,
          i.sample_spec.channels,
          formatOf(i.sample_spec)};
}

SourceInfo sourceOf(const pa_source_info& i) {
  return {i.index,
          text(i.name),
          i.monitor_of_sink != PA_INVALID_INDEX,
          i.sample_spec.rate,
          i.sample_spec.channels,
          formatOf(i.sample_spec)};
}

// Corked (paused) streams are kept and marked, not left out.
SinkInputInfo sinkInputOf(const pa_sink_input_info& i) {
  return {i.index,
          i.sink,
          clientIndex(i.client),
          pidProperty(i.proplist),
          i.corked != 0,
          property(i.proplist, PA_PROP_APPLICATION_NAME),
          property(i.proplist, PA_PROP_APPLICATION_ID)};
}

// A source output and the index of the source it records, named once the sources are known.
struct SourceOutputRecord {
  SourceOutputInfo info;
  uint32_t source;
};

// Leaves the source's name unset: this runs in a callback, where asking the server for it would
// block the loop.
SourceOutputRecord sourceOutputOf(const pa_source_output_info& i) {
  SourceOutputInfo info;
  info.index = i.index;
  info.client = clientIndex(i.client);
  info.pid = pidProperty(i.proplist);
  info.corked = i.corked != 0;
  info.applicationName = property(i.proplist, PA_PROP_APPLICATION_NAME);
  info.processBinary = property(i.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  info.appId = property(i.proplist, PA_PROP_APPLICATION_ID);
  return {std::move(info), i.source};
}

}  // namespace

std::vector<SinkInfo> PulseConnection::sinks() {
  Lock lock(*this);
  return list(lock, pa_context_get_sink_info_list, sinkOf, "pa_context_get_sink_info_list");
}

std::vector<SourceInfo> PulseConnection::sources() {
  Lock lock(*this);
  return list(lock, pa_context_get_source_info_list, sourceOf, "pa_context_get_source_info_list");
}

std::vector<SinkInputInfo> PulseConnection::sinkInputs() {
  Lock lock(*this);
  return list(lock, pa_context_get_sink_input_info_list, sinkInputOf,
              "pa_context_get_sink_input_info_list");
}

// Calls list twice under one lock, because sources() would try to take it again. An output
// recording source 7 gets the name and monitor flag of the entry with index 7; if the list has
// none, those fields stay as they were.
std::vector<SourceOutputInfo> PulseConnection::sourceOutputs() {
  Lock lock(*this);
  if (!context_) throw pulseError("pa_context_get_source_output_info_list", PA_ERR_BADSTATE);
  const std::vector<SourceInfo> sourceList =
      list(lock, pa_context_get_source_info_list, sourceOf, "pa_context_get_source_info_list");
  std::vector<SourceOutputRecord> outputs =
      list(lock, pa_context_get_source_output_info_list, sourceOutputOf,
           "pa_context_get_source_output_info_list");
  std::vector<SourceOutputInfo> result;
  for (auto& o : outputs) {
    for (const auto& source : sourceList) {
      if (source.index == o.source) {
        o.info.sourceName = source.name;
        o.info.sourceIsMonitor = source.isMonitor;
      }
    }
    result.push_back(std::move(o.info));
  }
  return result;
}

std::vector<AudioProcess> PulseConnection::audioProcesses() { return playbackProcesses(*this); }

// Also false while the connection is down, so the answer can change after a reconnect.
bool PulseConnection::supportsStreamCapture() {
  Lock lock(*this);
  // Monitoring one sink input (pa_stream_set_monitor_stream) came with protocol version 13.
  return context_ && pa_context_get_server_protocol_version(context_) >= 13;
}

}  // namespace qh
