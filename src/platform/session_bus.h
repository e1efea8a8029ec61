// The desktop session's D-Bus session bus, as the session itself provides it.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qh {

// Any thread. Nothing when the session has a bus to ask: DBUS_SESSION_BUS_ADDRESS is set, or
// $XDG_RUNTIME_DIR/bus is a socket (the user bus of systemd); both are where GLib looks first.
// Otherwise the reason, and the bus must not be asked for: GLib and libdbus would then
// "autolaunch" one with dbus-launch on the X11 display, a bus that outlives the helper and
// activates services (the calendar registry, dconf) which write into the user's home. A probe of
// the privacy state, the calendar and the watch start nothing of the kind.
inline std::optional<std::string> noSessionBusReason() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    if (*address) return std::nullopt;
    return "DBUS_SESSION_BUS_ADDRESS is empty";
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    struct stat st {};
    const std::string socket = std::string(runtime) + "/bus";
    if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return std::nullopt;
  }
  return "DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus is no socket";
}

}  // namespace qh
