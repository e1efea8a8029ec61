#include "helper/permissions.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/diagnostics.h"
#include "platform/calendar_store.h"

namespace qh {

const char* toString(PermissionState state) {
  switch (state) {
    case PermissionState::granted:
      return "granted";
    case PermissionState::denied:
      return "denied";
    case PermissionState::notDetermined:
      return "not-determined";
  }
  return "not-determined";
}

namespace Permissions {

namespace {

using namespace std::chrono_literals;

struct MainloopDeleter {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextDeleter {
  void operator()(pa_context* c) const {
    pa_context_set_state_callback(c, nullptr, nullptr);
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};

// What the probe's callbacks learn; they run on this thread, inside pa_mainloop_iterate.
struct Probe {
  bool done = false;
  SoundServerAccess access;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* probe = static_cast<Probe*>(userdata);
  if (info) {
    probe->access.hasSource = info->default_source_name && *info->default_source_name;
    probe->access.hasSink = info->default_sink_name && *info->default_sink_name;
  }
  probe->done = true;
}

void onState(pa_context* context, void* userdata) {
  auto* probe = static_cast<Probe*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      probe->access.connection = SoundServerAccess::Connection::accepted;
      pa_operation* op = pa_context_get_server_info(context, onServerInfo, probe);
      if (op) {
        pa_operation_unref(op);
      } else {
        probe->done = true;  // connected but cannot ask: no devices known
      }
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      if (probe->done) break;  // our own disconnect after the answer
      probe->access.connection = pa_context_errno(context) == PA_ERR_ACCESS
                                     ? SoundServerAccess::Connection::refusedForAccess
                                     : SoundServerAccess::Connection::unreachable;
      probe->done = true;
      break;
    default:
      break;
  }
}

}  // namespace

PermissionState microphoneFrom(const SoundServerAccess& access) {
  switch (access.connection) {
    case SoundServerAccess::Connection::refusedForAccess:
      return PermissionState::denied;
    case SoundServerAccess::Connection::accepted:
      return access.hasSource ? PermissionState::granted : PermissionState::notDetermined;
    case SoundServerAccess::Connection::unreachable:
      break;
  }
  return PermissionState::notDetermined;
}

PermissionState systemAudioFrom(const SoundServerAccess& access) {
  switch (access.connection) {
    case SoundServerAccess::Connection::refusedForAccess:
      return PermissionState::denied;
    case SoundServerAccess::Connection::accepted:
      return access.hasSink ? PermissionState::granted : PermissionState::notDetermined;
    case SoundServerAccess::Connection::unreachable:
      break;
  }
  return PermissionState::notDetermined;
}

SoundServerAccess probeSoundServer() {
  // A private, short-lived connection: the probe must not start a server (no autospawn) and
  // must not wait for one that never answers.
  std::unique_ptr<pa_mainloop, MainloopDeleter> loop(pa_mainloop_new());
  if (!loop) return {};
  std::unique_ptr<pa_context, ContextDeleter> context(
      pa_context_new(pa_mainloop_get_api(loop.get()), "quillon-helper permissions"));
  if (!context) return {};
  Probe probe;
  pa_context_set_state_callback(context.get(), onState, &probe);
  if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    SoundServerAccess failed;
    if (pa_context_errno(context.get()) == PA_ERR_ACCESS) {
      failed.connection = SoundServerAccess::Connection::refusedForAccess;
    }
    return failed;
  }
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!probe.done && std::chrono::steady_clock::now() < deadline) {
    // Block at most 100 ms per round so the deadline holds; a negative result means the loop
    // was quit or failed, which ends the probe with what it learnt so far.
    if (pa_mainloop_prepare(loop.get(), 100'000) < 0 || pa_mainloop_poll(loop.get()) < 0 ||
        pa_mainloop_dispatch(loop.get()) < 0) {
      break;
    }
  }
  if (!probe.done) {
    // No answer in time: the connection cannot be called accepted.
    if (probe.access.connection == SoundServerAccess::Connection::accepted) {
      probe.access.hasSource = probe.access.hasSink = false;
    } else {
      probe.access = {};
    }
  }
  // The context goes before the loop it belongs to.
  context.reset();
  return probe.access;
}

PermissionState microphone() { return microphoneFrom(probeSoundServer()); }

PermissionState systemAudio() { return systemAudioFrom(probeSoundServer()); }

PermissionState calendar() {
  const std::string state = calendarPermissionState();
  if (state == "granted") return PermissionState::granted;
  if (state == "denied") return PermissionState::denied;
  return PermissionState::notDetermined;
}

PermissionState screenRecordingFrom(const ScreenAccess& access) {
  if (!access.waylandSession)
    return access.x11DisplayOpens ? PermissionState::granted : PermissionState::denied;
  if (access.tokenStored) return PermissionState::granted;
  return access.portalAvailable ? PermissionState::notDetermined : PermissionState::denied;
}

PermissionState screenRecording() { return screenRecordingFrom(probeScreenAccess()); }

nlohmann::ordered_json snapshot() {
  // One probe serves both sound-server states; they are still read in the event's order.
  const auto access = probeSoundServer();
  nlohmann::ordered_json event;
  event["type"] = "permissions";
  event["microphone"] = toString(microphoneFrom(access));
  event["systemAudio"] = toString(systemAudioFrom(access));
  event["calendar"] = toString(calendar());
  event["screenRecording"] = toString(screenRecording());
  return event;
}

void requestMicrophone(std::chrono::seconds) {}
void requestSystemAudio(std::chrono::seconds) {}
void requestCalendar(std::chrono::seconds) {}

void requestScreenRecording() {
  if (auto failed = requestScreenCastAccess())
    diagnostic("screen-cast portal: no grant was kept: " + *failed);
}

}  // namespace Permissions
}  // namespace qh
