// What a process is: its application id (the desktop-file id, as a bundle identifier is on other
// systems) and its executable, read from /proc (platform/apps/desktop_name.h gives its name).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace qh::AppId {

// The Flatpak id, else the desktop-file id in the process's systemd unit; nullopt when neither.
std::optional<std::string> forPid(pid_t pid, const std::string& procRoot = "/proc");

// "name" in the [Application] group of a .flatpak-info file.
std::optional<std::string> fromFlatpakInfo(std::string_view text);
// The id in the innermost app unit of a /proc/PID/cgroup text:
// app-[LAUNCHER-]ID-RANDOM.scope or app-[LAUNCHER-]ID[@RANDOM].service, unescaped.
std::optional<std::string> fromCgroup(std::string_view text);
// One unit name, as above.
std::optional<std::string> fromUnitName(std::string_view unit);

// /proc/PID/exe, resolved; nullopt when it cannot be read.
std::optional<std::string> executablePath(pid_t pid, const std::string& procRoot = "/proc");

}  // namespace qh::AppId
