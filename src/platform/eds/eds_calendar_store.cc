// Evolution Data Server through libecal: the registry's enabled event calendars.
#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/diagnostics.h"
#include "base/unicode_text.h"
#include "platform/calendar_store.h"
#include "platform/ics/ical_mapping.h"
#include "platform/session_bus.h"

namespace qh {
namespace {

using namespace std::chrono;

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using SourceList = std::unique_ptr<GList, GListFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

// The unavailable reason a D-Bus or EDS error stands for; `fallback` for all others.
CalendarUnavailableReason classify(const GError* error, CalendarUnavailableReason fallback) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED) ||
      g_error_matches(error, E_CLIENT_ERROR, E_CLIENT_ERROR_PERMISSION_DENIED)) {
    return CalendarUnavailableReason::accessDenied;
  }
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    return CalendarUnavailableReason::timeout;
  }
  return fallback;
}

[[noreturn]] void fail(const GError* error, const std::string& what,
                       CalendarUnavailableReason fallback) {
  throw CalendarStoreError(classify(error, fallback),
                           what + ": " + (error && error->message ? error->message : "failed"));
}

// The registry's bus name in libedataserver-1.2 (it is not exported by its headers).
constexpr const char* kRegistryBusName = "org.gnome.evolution.dataserver.Sources5";

// Asks the bus daemon whether `name` has an owner or can be started; throws on a refusal.
bool busNameAvailable(GDBusConnection* bus, GCancellable* cancellable) {
  auto ask = [&](const char* method, GVariant* parameters) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &raw);
    GErrorPtr error(raw);
    if (!reply)
      fail(error.get(), std::string("the session bus refused ") + method,
           CalendarUnavailableReason::noCalendars);
    return std::unique_ptr<GVariant, void (*)(GVariant*)>(reply, g_variant_unref);
  };
  gboolean owned = FALSE;
  g_variant_get(ask("NameHasOwner", g_variant_new("(s)", kRegistryBusName)).get(), "(b)", &owned);
  if (owned) return true;
  auto names = ask("ListActivatableNames", nullptr);
  GVariantIter* iter = nullptr;
  g_variant_get(names.get(), "(as)", &iter);
  bool found = false;
  const gchar* name = nullptr;
  while (g_variant_iter_loop(iter, "&s", &name)) {
    if (std::string_view(name) == kRegistryBusName) found = true;
  }
  g_variant_iter_free(iter);
  return found;
}

// The registry on the session bus. Blocks; throws CalendarStoreError.
GObjectPtr<ESourceRegistry> connectRegistry(GCancellable* cancellable) {
  // Without a session bus there is no registry to ask, and none is started for the asking.
  if (auto why = noSessionBusReason()) {
    throw CalendarStoreError(CalendarUnavailableReason::noCalendars, "no session bus: " + *why);
  }
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw));
  GErrorPtr error(raw);
  if (!bus) fail(error.get(), "no session bus", CalendarUnavailableReason::noCalendars);
  // GIO raises SIGTERM in the whole process when the shared session bus connection closes; the
  // registry's calls fail instead (a restarted desktop bus must not end a recording or a test).
  // The connection is kept for the life of the process: Evolution Data Server looks the session
  // bus up again on threads of its own, and must find this one rather than make a new one that
  // would exit on close.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  static GDBusConnection* const kept = G_DBUS_CONNECTION(g_object_ref(bus.get()));
  (void)kept;
  // Without its owner the registry would connect anyway and simply list nothing.
  if (!busNameAvailable(bus.get(), cancellable)) {
    throw CalendarStoreError(CalendarUnavailableReason::noCalendars,
                             "no calendar registry on the session bus");
  }
  raw = nullptr;
  GObjectPtr<ESourceRegistry> registry(e_source_registry_new_sync(cancellable, &raw));
  error.reset(raw);
  if (!registry) {
    fail(error.get(), "no calendar registry on the session bus",
         CalendarUnavailableReason::noCalendars);
  }
  return registry;
}

std::vector<std::string> identityAddresses(ESourceRegistry* registry) {
  std::vector<std::string> out;
  SourceList identities(e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_MAIL_IDENTITY));
  for (GList* l = identities.get(); l; l = l->next) {
    auto* extension = static_cast<ESourceMailIdentity*>(
        e_source_get_extension(E_SOURCE(l->data), E_SOURCE_EXTENSION_MAIL_IDENTITY));
    const gchar* address = e_source_mail_identity_get_address(extension);
    if (address && *address) out.push_back(unicode::lowercased(address));
  }
  return out;
}

// Enabled event calendars, less the contacts-based birthdays and the weather forecasts.
std::vector<GObjectPtr<ESource>> eventCalendars(ESourceRegistry* registry) {
  std::vector<GObjectPtr<ESource>> out;
  SourceList sources(e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR));
  for (GList* l = sources.get(); l; l = l->next) {
    ESource* source = E_SOURCE(l->data);
    auto* extension =
        static_cast<ESourceBackend*>(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
    const gchar* backend = e_source_backend_get_backend_name(extension);
    std::string_view name = backend ? backend : "";
    if (name == "contacts" || name == "weather") continue;
    out.emplace_back(static_cast<ESource*>(g_object_ref(source)));
  }
  return out;
}

struct InstanceContext {
  ical::UserAddresses user;
  std::vector<RawEvent>* events;
  const TimeWindow* window;
};

Instant instantOf(ICalTime* time) {
  auto* native = static_cast<icaltimetype*>(i_cal_object_get_native(I_CAL_OBJECT(time)));
  return ical::toInstant(*native, native->is_date ? nullptr : native->zone);
}

gboolean addInstance(ICalComponent* component, ICalTime* start, ICalTime* end, gpointer data,
                     GCancellable*, GError**) {
  auto* context = static_cast<InstanceContext*>(data);
  Instant from = instantOf(start);
  Instant to = end ? instantOf(end) : from;
  if (!occursInWindow(*context->window, from, to)) return TRUE;
  auto* native = static_cast<icalcomponent*>(i_cal_object_get_native(I_CAL_OBJECT(component)));
  RawEvent event = ical::eventFields(native, context->user);
  event.start = from;
  event.end = to;
  auto* nativeStart = static_cast<icaltimetype*>(i_cal_object_get_native(I_CAL_OBJECT(start)));
  event.allDay = nativeStart->is_date;
  context->events->push_back(std::move(event));
  return TRUE;
}

CalendarRead readCalendars(const TimeWindow& window, GCancellable* cancellable) {
  GObjectPtr<ESourceRegistry> registry = connectRegistry(cancellable);
  std::vector<GObjectPtr<ESource>> calendars = eventCalendars(registry.get());
  if (calendars.empty()) {
    throw CalendarStoreError(CalendarUnavailableReason::noCalendars,
                             "the calendar registry has no enabled event calendar");
  }
  std::vector<std::string> identities = identityAddresses(registry.get());

  CalendarRead result;
  result.calendarCount = calendars.size();
  // EDS compares whole seconds; a second more on each side, then the window's own rule.
  auto queryStart =
      static_cast<time_t>(floor<seconds>(window.start.time_since_epoch()).count()) - 1;
  auto queryEnd = static_cast<time_t>(ceil<seconds>(window.end.time_since_epoch()).count()) + 1;
  size_t opened = 0;
  for (const auto& source : calendars) {
    const gchar* displayName = e_source_get_display_name(source.get());
    std::string label = displayName ? displayName : e_source_get_uid(source.get());
    GError* raw = nullptr;
    // Wait for the backend as long as it takes: a finite wait stalls on local calendars. The
    // whole read is bounded by the caller's time-out instead.
    GObjectPtr<EClient> client(
        e_cal_client_connect_sync(source.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                  static_cast<guint32>(-1), cancellable, &raw));
    GErrorPtr error(raw);
    if (!client) {
      auto reason = classify(error.get(), CalendarUnavailableReason::noCalendars);
      if (reason != CalendarUnavailableReason::noCalendars) {
        fail(error.get(), "calendar " + label + " refused", reason);
      }
      // One calendar that cannot be opened (an offline account) does not hide the others.
      diagnostic("calendar: skipped " + label + ": " + (error ? error->message : "failed"));
      continue;
    }
    ++opened;
    auto* calClient = E_CAL_CLIENT(client.get());
    if (ICalTimezone* local = e_cal_util_get_system_timezone()) {
      e_cal_client_set_default_timezone(calClient, local);
    }
    InstanceContext context{{identities}, &result.events, &window};
    gchar* address = nullptr;
    raw = nullptr;
    if (e_client_get_backend_property_sync(client.get(), E_CAL_BACKEND_PROPERTY_CAL_EMAIL_ADDRESS,
                                           &address, cancellable, &raw)) {
      std::unique_ptr<gchar, GFree> owned(address);
      if (address && *address) context.user.addresses.push_back(unicode::lowercased(address));
    } else {
      // Without the calendar's own address the mail identities still name the user.
      error.reset(raw);
    }
    e_cal_client_generate_instances_sync(calClient, queryStart, queryEnd, cancellable, addInstance,
                                         &context);
  }
  // Nothing read is no empty calendar: the host must not take it for a free day.
  if (opened == 0) {
    throw CalendarStoreError(CalendarUnavailableReason::noCalendars,
                             "none of the " + std::to_string(calendars.size()) +
                                 " enabled event calendars could be opened");
  }
  std::stable_sort(result.events.begin(), result.events.end(),
                   [](const RawEvent& a, const RawEvent& b) {
                     if (a.start != b.start) return a.start < b.start;
                     return a.id < b.id;
                   });
  return result;
}

// Runs `work` on its own thread with its own main context and waits at most `timeout`. On a
// time-out the thread is cancelled and left behind: the process ends right after.
template <typename T, typename Work>
T withDeadline(seconds timeout, Work work) {
  auto cancellable = std::shared_ptr<GCancellable>(g_cancellable_new(), GObjectUnref());
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  // The answer is given only after the worker's own GLib cleanup, and a worker that answered
  // in time is joined, so no GLib work of it overlaps what the caller does next.
  std::thread worker([promise, cancellable, work] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::optional<T> result;
    std::exception_ptr error;
    try {
      result.emplace(work(cancellable.get()));
    } catch (...) {
      error = std::current_exception();
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (error) {
      promise->set_exception(error);
    } else {
      promise->set_value(std::move(*result));
    }
  });
  if (future.wait_for(timeout) != std::future_status::ready) {
    worker.detach();  // a stalled service call cannot be interrupted; it ends with the process
    g_cancellable_cancel(cancellable.get());
    throw CalendarStoreError(
        CalendarUnavailableReason::timeout,
        "the calendar service did not answer within " + std::to_string(timeout.count()) + " s");
  }
  worker.join();
  return future.get();
}

class EdsCalendarStore final : public CalendarStore {
 public:
  explicit EdsCalendarStore(seconds timeout) : timeout_(timeout) {}
  std::string_view source() const override { return calendarSourceEds; }
  CalendarRead read(const TimeWindow& window) override {
    TimeWindow copy = window;
    return withDeadline<CalendarRead>(
        timeout_, [copy](GCancellable* cancellable) { return readCalendars(copy, cancellable); });
  }

 private:
  seconds timeout_;
};

}  // namespace

std::unique_ptr<CalendarStore> makeEdsCalendarStore(seconds timeout) {
  return std::make_unique<EdsCalendarStore>(timeout);
}

std::vector<std::string> desktopUserAddresses(seconds timeout) {
  try {
    return withDeadline<std::vector<std::string>>(timeout, [](GCancellable* cancellable) {
      return identityAddresses(connectRegistry(cancellable).get());
    });
  } catch (const CalendarStoreError&) {
    return {};  // no calendar service: nobody is marked as the user
  }
}

bool calendarServiceConfigured() {
  // The source registry keeps one key file per source (calendars, mail identities) here.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path sources;
  if (config && *config) {
    sources = std::filesystem::path(config) / "evolution" / "sources";
  } else if (home && *home) {
    sources = std::filesystem::path(home) / ".config" / "evolution" / "sources";
  } else {
    return false;
  }
  std::error_code error;
  for (std::filesystem::directory_iterator it(sources, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() == ".source") return true;
  }
  return false;
}

std::string calendarPermissionState() {
  try {
    withDeadline<bool>(seconds(10), [](GCancellable* cancellable) {
      return connectRegistry(cancellable) != nullptr;
    });
    return "granted";
  } catch (const CalendarStoreError& error) {
    return error.reason == CalendarUnavailableReason::accessDenied ? "denied" : "not-determined";
  }
}

}  // namespace qh
