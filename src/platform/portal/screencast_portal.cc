#include "platform/portal/screencast_portal.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/session_bus.h"

namespace qh::portal {
namespace {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// Cursor modes of the ScreenCast interface.
constexpr uint32_t kCursorHidden = 1;
constexpr uint32_t kCursorEmbedded = 2;
// Kept until the user revokes it, across runs.
constexpr uint32_t kPersistUntilRevoked = 2;
// Responses of a Request.
constexpr uint32_t kResponseCancelled = 1;

CaptureError other(std::string text) {
  return CaptureError{CaptureError::Kind::other, std::move(text)};
}

// A method call the portal answered with an error, as opposed to a Response that says no.
struct CallFailed : CaptureError {};

// Copies the message, so the caller still has to free the error.
std::string errorText(GError* error) {
  if (!error) return "unknown error";
  std::string text = error->message;
  return text;
}

// Gives back one reference. unique_ptr skips the call for null, so an empty Variant is fine. Wrap
// only references that are owned: the floating values passed as call arguments are consumed by the
// call.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A private connection to the session bus, so that closing it never touches a connection some
// other part of the process shares. Nothing (with the reason in `why`) when there is no bus.
GDBusConnection* connectSessionBus(std::string* why) {
  // Never a bus started on demand for the asking.
  if (auto missing = noSessionBusReason()) {
    if (why) *why = "no session bus (" + *missing + ")";
    return nullptr;
  }
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    if (why) *why = "no session bus (" + errorText(error) + ")";
    g_clear_error(&error);
    return nullptr;
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) {
    if (why) *why = "no session bus (" + errorText(error) + ")";
    g_clear_error(&error);
    return nullptr;
  }
  // The process must not exit when the bus goes away.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

// Accepts null, which is what State holds when no bus was found.
void closeConnection(GDBusConnection* connection) {
  if (!connection) return;
  // It may be closed already (the bus went away); either way it is released below.
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

std::optional<ScreenCastPortalInfo> readInfo(GDBusConnection* connection, std::string* why) {
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_sync(
      connection, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", kScreenCast), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error));
  if (!reply) {
    if (why) {
      gchar* remote = error ? g_dbus_error_get_remote_error(error) : nullptr;
      *why = "no ScreenCast portal on the session bus (" +
             (remote ? std::string(remote) : errorText(error)) + ")";
      g_free(remote);
    }
    g_clear_error(&error);
    return std::nullopt;
  }
  ScreenCastPortalInfo info;
  Variant props(g_variant_get_child_value(reply.get(), 0));
  g_variant_lookup(props.get(), "version", "u", &info.version);
  g_variant_lookup(props.get(), "AvailableSourceTypes", "u", &info.sourceTypes);
  g_variant_lookup(props.get(), "AvailableCursorModes", "u", &info.cursorModes);
  if (info.version == 0) {
    if (why) *why = "no ScreenCast portal on the session bus (no version)";
    return std::nullopt;
  }
  return info;
}

// While the desktop may show its dialog for a request, a small child process holds a second
// descriptor of the bus connection. When the helper ends before the user answered (a stop, or
// no answer in time), the connection stays open through it, so the portal never closes a request
// whose dialog is on screen: GNOME's backend (xdg-desktop-portal-gnome 43) frees that dialog
// twice and crashes, after which no share can be granted until it is restarted. Once the helper
// has let go, the keeper ends when anything new arrives for the connection (the user's answer),
// when the bus goes away, or after kKeeperLimitMs; the portal then ends the request and its
// session as for any client that left. It only waits: between fork and _exit it calls nothing
// but close_range, the signal mask and dispositions, poll, read and recv.
class DialogKeeper {
 public:
  static constexpr int kKeeperLimitMs = 10 * 60 * 1000;

  explicit DialogKeeper(int busFd) {
    int pipeFds[2];
    if (busFd < 0 || pipe2(pipeFds, O_CLOEXEC) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) keep(busFd, pipeFds[0]);
    close(pipeFds[0]);
    if (pid < 0) {
      close(pipeFds[1]);
      return;
    }
    release_ = pipeFds[1];
  }
  // The user answered (or the request never got to a dialog): the keeper ends at once.
  void release() {
    if (release_ < 0) return;
    const char byte = 1;
    while (write(release_, &byte, 1) < 0 && errno == EINTR) {
    }
    close(release_);
    release_ = -1;
  }
  // The request is left pending: the keeper holds the connection after this process lets go.
  void leave() {
    if (release_ < 0) return;
    close(release_);
    release_ = -1;
  }
  bool holding() const { return release_ >= 0; }
  ~DialogKeeper() { release(); }
  DialogKeeper(const DialogKeeper&) = delete;
  DialogKeeper& operator=(const DialogKeeper&) = delete;

 private:
  [[noreturn]] static void keep(int busFd, int releaseFd) {
    // Nothing of the helper's but the two descriptors: the host's pipes must see their end.
    const int low = busFd < releaseFd ? busFd : releaseFd;
    const int high = busFd < releaseFd ? releaseFd : busFd;
    if (low > 0) close_range(0, static_cast<unsigned>(low - 1), 0);
    if (high > low + 1)
      close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
    close_range(static_cast<unsigned>(high + 1), ~0U, 0);
    // The helper's way with signals is not the keeper's: SIGTERM and SIGINT end it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    // While the helper runs, the connection is its own: only the release pipe is watched.
    pollfd release{releaseFd, POLLIN, 0};
    for (;;) {
      const int n = poll(&release, 1, kKeeperLimitMs);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(0);
      char byte = 0;
      ssize_t got;
      while ((got = read(releaseFd, &byte, 1)) < 0 && errno == EINTR) {
      }
      if (got != 0) _exit(0);  // a byte: released
      break;                   // the end of the pipe: the helper let go
    }
    // What had arrived before is the helper's; what arrives from now on is the answer.
    char scrap[4096];
    while (recv(busFd, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
    }
    pollfd bus{busFd, POLLIN, 0};
    while (poll(&bus, 1, kKeeperLimitMs) < 0 && errno == EINTR) {
    }
    _exit(0);
  }

  int release_ = -1;
};

int connectionFd(GDBusConnection* connection) {
  GIOStream* stream = g_dbus_connection_get_stream(connection);
  if (!G_IS_SOCKET_CONNECTION(stream)) return -1;
  GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
  return socket ? g_socket_get_fd(socket) : -1;
}

}  // namespace

// Everything the session touches lives here. The GLib thread ("qv.capture.portal") owns the
// main context on which the portal's signals arrive; the requests run on it too, so a Response
// is never missed between the call and the wait.
struct ScreenCastSession::State {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  GDBusConnection* connection = nullptr;
  std::string sender;  // the unique name as it appears in request paths
  unsigned requestCounter = 0;
  ScreenCastGrant grant;
  guint closedSubscription = 0;
  bool dialogLeft = false;  // a request was left to the user: its session is not closed here

  std::mutex mutex;  // guards the two below
  std::function<void()> closedHandler;
  bool closed = false;

  // The thread starts in the body, when all members exist, including the task queue declared
  // further down. The context becomes the thread's default because GDBus delivers a signal to the
  // context that was the default where it was subscribed.
  State() {
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "qv.capture.portal");
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  }
  // The loop is stopped and the thread joined first, so that no callback can still be using this
  // object or the connection while they are released.
  ~State() {
    g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
    closeConnection(connection);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  bool onThread() const { return std::this_thread::get_id() == thread.get_id(); }

  // Work for the GLib thread. It crosses threads under this mutex, not only through GLib's
  // own locks, so that the hand-over is visible to the thread checker as well.
  std::mutex tasksMutex;
  std::deque<std::function<void()>> tasks;

  // Empties the whole queue, not just one entry. When several callers queued work, the first
  // source may run it all, and the later ones find nothing and remove themselves.
  static gboolean runTasks(gpointer data) {
    auto* self = static_cast<State*>(data);
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(self->tasksMutex);
        if (self->tasks.empty()) break;
        task = std::move(self->tasks.front());
        self->tasks.pop_front();
      }
      // Run without tasksMutex, so that other threads can queue work during a long portal call.
      task();
    }
    return G_SOURCE_REMOVE;
  }

  // Runs `work` on the GLib thread and waits for it; exceptions come back to the caller.
  template <class F>
  auto run(F&& work) -> decltype(work()) {
    using R = decltype(work());
    // Already on the GLib thread, waiting for a queued task would block the very thread that has
    // to run it. This is what lets a closed handler call back into the session.
    if (onThread()) return work();
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto done = std::make_shared<std::promise<R>>();
    auto future = done->get_future();
    {
      std::lock_guard lock(tasksMutex);
      tasks.emplace_back([done, task = std::function<R()>(std::forward<F>(work))] {
        try {
          if constexpr (std::is_void_v<R>) {
            task();
            done->set_value();
          } else {
            done->set_value(task());
          }
        } catch (...) {
          done->set_exception(std::current_exception());
        }
      });
    }
    // An idle source always runs on the thread that iterates the context (g_main_context_invoke
    // would run the work right here while that thread has not taken the context yet).
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, runTasks, this, nullptr);
    g_source_attach(idle, context);
    g_source_unref(idle);
    // Blocks until the task is done, which keeps the caller's locals alive for work that captured
    // them by reference, and rethrows what the task threw.
    return future.get();
  }

  // Calls a method that answers through a Request object and waits for its Response, on the
  // GLib thread. Returns the results; throws CaptureError.
  Variant request(const char* method, GVariant* leadingArgs, GVariantBuilder* options,
                  std::chrono::milliseconds timeout, bool mayShowDialog = false) {
    const std::string token =
        "quillon" + std::to_string(getpid()) + "_" + std::to_string(++requestCounter);
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));

    struct Wait {
      bool answered = false;
      bool timedOut = false;
      uint32_t code = 2;
      GVariant* results = nullptr;
    } wait;
    auto onResponse = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
      auto* w = static_cast<Wait*>(data);
      if (w->answered) return;
      w->answered = true;
      g_variant_get(parameters, "(u@a{sv})", &w->code, &w->results);
    };
    // Subscribed before the call, so that an answer that comes at once is not lost.
    guint subscription = g_dbus_connection_signal_subscribe(
        connection, kBusName, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        onResponse, &wait, nullptr);

    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
    if (leadingArgs) {
      GVariantIter iter;
      g_variant_iter_init(&iter, leadingArgs);
      while (GVariant* child = g_variant_iter_next_value(&iter)) {
        g_variant_builder_add_value(&args, child);
        g_variant_unref(child);
      }
      g_variant_unref(leadingArgs);
    }
    g_variant_builder_add_value(&args, g_variant_builder_end(options));
    std::optional<DialogKeeper> keeper;
    if (mayShowDialog) keeper.emplace(connectionFd(connection));
    GError* error = nullptr;
    Variant handle(g_dbus_connection_call_sync(
        connection, kBusName, kObjectPath, kScreenCast, method, g_variant_builder_end(&args),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error));
    if (!handle) {
      g_dbus_connection_signal_unsubscribe(connection, subscription);
      std::string text = std::string("ScreenCast.") + method + ": " + errorText(error);
      g_clear_error(&error);
      throw CallFailed{other(text)};
    }
    const gchar* returned = nullptr;
    g_variant_get(handle.get(), "(&o)", &returned);
    if (path != returned) {
      // Portals before version 0.9 chose the path themselves: follow theirs.
      g_dbus_connection_signal_unsubscribe(connection, subscription);
      subscription = g_dbus_connection_signal_subscribe(connection, kBusName, kRequest, "Response",
                                                        returned, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        onResponse, &wait, nullptr);
    }

    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          static_cast<Wait*>(data)->timedOut = true;
          return G_SOURCE_REMOVE;
        },
        &wait, nullptr);
    g_source_attach(timer, context);
    while (!wait.answered && !wait.timedOut) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_dbus_connection_signal_unsubscribe(connection, subscription);

    if (!wait.answered && keeper && keeper->holding()) {
      // The dialog may be on screen: closing the request could bring the desktop's backend
      // down. It is left to the user, and the connection to the keeper.
      keeper->leave();
      dialogLeft = true;
      throw other(std::string("ScreenCast.") + method + ": no answer within " +
                  std::to_string(timeout.count() / 1000) + " s");
    }
    if (!wait.answered) {
      // Ask the portal to drop the request it still holds; it may be gone already.
      GVariant* closeReply =
          g_dbus_connection_call_sync(connection, kBusName, returned, kRequest, "Close", nullptr,
                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (closeReply) g_variant_unref(closeReply);
      throw other(std::string("ScreenCast.") + method + ": no answer within " +
                  std::to_string(timeout.count() / 1000) + " s");
    }
    Variant results(wait.results);
    if (wait.code == kResponseCancelled)
      throw CaptureError{CaptureError::Kind::declined,
                         std::string("ScreenCast.") + method + " was cancelled by the user"};
    if (wait.code != 0)
      throw other(std::string("ScreenCast.") + method + " failed (response " +
                  std::to_string(wait.code) + ")");
    return results;
  }

  // Watches for the portal ending the session by itself. Needs grant.sessionHandle and must run on
  // the GLib thread, so that the signal is delivered to that thread's context.
  void subscribeClosed() {
    closedSubscription = g_dbus_connection_signal_subscribe(
        connection, kBusName, kSession, "Closed", grant.sessionHandle.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) {
          auto* self = static_cast<State*>(data);
          std::function<void()> handler;
          {
            std::lock_guard lock(self->mutex);
            if (self->closed) return;
            self->closed = true;
            // Taken out under the lock but called after it is released, because the handler may
            // call close() or setClosedHandler(), which lock the same mutex.
            handler = std::move(self->closedHandler);
            self->closedHandler = nullptr;
          }
          if (handler) handler();
        },
        this, nullptr);
  }

  // On the GLib thread.
  void closeSession() {
    if (closedSubscription != 0) {
      g_dbus_connection_signal_unsubscribe(connection, closedSubscription);
      closedSubscription = 0;
    }
    if (grant.sessionHandle.empty() || dialogLeft) return;
    // The portal may have closed it already; ending it is all that is wanted here.
    GVariant* reply = g_dbus_connection_call_sync(connection, kBusName, grant.sessionHandle.c_str(),
                                                  kSession, "Close", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    grant.sessionHandle.clear();
  }
};

// Uses a connection of its own and closes it before returning; nothing is shown to the user.
std::optional<ScreenCastPortalInfo> ScreenCastSession::probe(std::string* why) {
  GDBusConnection* connection = connectSessionBus(why);
  if (!connection) return std::nullopt;
  auto info = readInfo(connection, why);
  closeConnection(connection);
  return info;
}

ScreenCastSession::ScreenCastSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

ScreenCastSession::~ScreenCastSession() { close(); }

// Returns only when the monitor is granted, which can take as long as the user needs within the
// request's timeouts. A failure on the GLib thread is rethrown here, and State's destructor then
// ends the thread and the connection.
std::unique_ptr<ScreenCastSession> ScreenCastSession::start(const ScreenCastRequest& request) {
  auto state = std::make_unique<State>();
  State& s = *state;
  s.run([&] {
    try {
      startOnThread(s, request);
    } catch (...) {
      // A session that was created but did not start is ended here, not left to the portal.
      s.closeSession();
      throw;
    }
  });
  return std::unique_ptr<ScreenCastSession>(new ScreenCastSession(std::move(state)));
}

void ScreenCastSession::startOnThread(State& s, const ScreenCastRequest& request) {
  {
    std::string why;
    s.connection = connectSessionBus(&why);
    if (!s.connection) throw other(why);
    auto info = readInfo(s.connection, &why);
    if (!info) throw other(why);
    const auto types = static_cast<uint32_t>(request.source);
    if ((info->sourceTypes & types) == 0)
      throw other(request.source == ScreenCastSource::window
                      ? "the ScreenCast portal offers no window"
                      : "the ScreenCast portal offers no monitor");
    std::string unique = g_dbus_connection_get_unique_name(s.connection);
    if (!unique.empty() && unique[0] == ':') unique.erase(0, 1);
    for (char& c : unique)
      if (c == '.') c = '_';
    s.sender = unique;

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::string sessionToken = "quillon" + std::to_string(getpid()) + "_session";
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(sessionToken.c_str()));
    Variant created = s.request("CreateSession", nullptr, &options, request.callTimeout);
    const gchar* handle = nullptr;
    if (!g_variant_lookup(created.get(), "session_handle", "&s", &handle) &&
        !g_variant_lookup(created.get(), "session_handle", "&o", &handle))
      throw other("ScreenCast.CreateSession gave no session");
    s.grant.sessionHandle = handle;
    s.subscribeClosed();

    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(types));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    if (info->version >= 2) {
      const uint32_t cursor = request.embedCursor && (info->cursorModes & kCursorEmbedded)
                                  ? kCursorEmbedded
                                  : kCursorHidden;
      if (info->cursorModes & cursor)
        g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
    }
    if (info->version >= 4) {
      g_variant_builder_add(&options, "{sv}", "persist_mode",
                            g_variant_new_uint32(kPersistUntilRevoked));
      if (request.restoreToken)
        g_variant_builder_add(&options, "{sv}", "restore_token",
                              g_variant_new_string(request.restoreToken->c_str()));
    }
    try {
      s.request("SelectSources", g_variant_new("(o)", s.grant.sessionHandle.c_str()), &options,
                request.userTimeout, true);
    } catch (const CallFailed& e) {
      if (!request.restoreToken || info->version < 4) throw;
      throw RestoreTokenRefused{CaptureError{e.kind, e.description}};
    }

    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    Variant started = s.request("Start", g_variant_new("(os)", s.grant.sessionHandle.c_str(), ""),
                                &options, request.userTimeout, true);
    Variant streams(g_variant_lookup_value(started.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
    if (!streams || g_variant_n_children(streams.get()) == 0)
      throw other("ScreenCast.Start gave no stream");
    Variant first(g_variant_get_child_value(streams.get(), 0));
    Variant props;
    {
      GVariant* p = nullptr;
      g_variant_get(first.get(), "(u@a{sv})", &s.grant.nodeId, &p);
      props.reset(p);
    }
    gint32 w = 0, h = 0, x = 0, y = 0;
    if (g_variant_lookup(props.get(), "size", "(ii)", &w, &h) && w > 0 && h > 0)
      s.grant.size = {w, h};
    if (g_variant_lookup(props.get(), "position", "(ii)", &x, &y)) {
      s.grant.x = x;
      s.grant.y = y;
    }
    const gchar* token = nullptr;
    if (g_variant_lookup(started.get(), "restore_token", "&s", &token) && token && *token)
      s.grant.restoreToken = token;
  }
}

const ScreenCastGrant& ScreenCastSession::grant() const { return state_->grant; }

// Runs on the GLib thread like the other session calls and returns a descriptor that the caller
// owns and must close.
int ScreenCastSession::openPipeWireRemote() {
  State& s = *state_;
  return s.run([&]() -> int {
    // After close() the handle is empty, and there is nothing left to open a remote on.
    if (s.grant.sessionHandle.empty()) throw other("the screen-cast session is closed");
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
        s.connection, kBusName, kObjectPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", s.grant.sessionHandle.c_str(), &options), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &fds, nullptr, &error));
    if (!reply) {
      std::string text = "ScreenCast.OpenPipeWireRemote: " + errorText(error);
      g_clear_error(&error);
      throw other(text);
    }
    // A D-Bus message carries only an index into the descriptor list that travels beside it.
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    // The list returns a duplicate, so the descriptor stays open when the list is released on the
    // next line.
    const int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) {
      std::string text = "ScreenCast.OpenPipeWireRemote gave no connection";
      if (error) text += ": " + errorText(error);
      g_clear_error(&error);
      throw other(text);
    }
    return fd;
  });
}

// The handler is called at most once, on the GLib thread. One that is set after the session has
// closed is dropped without being called.
void ScreenCastSession::setClosedHandler(std::function<void()> handler) {
  std::lock_guard lock(state_->mutex);
  if (!state_->closed) state_->closedHandler = std::move(handler);
}

// Marking the session closed and dropping the handler comes first, so a Closed signal arriving
// from here on is ignored and the handler reports only endings that did not start here. It may be
// called again, as the destructor does.
void ScreenCastSession::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->closedHandler = nullptr;
  }
  state_->run([&] { state_->closeSession(); });
}

}  // namespace qh::portal
