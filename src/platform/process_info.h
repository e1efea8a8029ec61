// What the desktop knows about a process: its application id, its name and its executable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qh {

// What the desktop knows about a process.
class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // The Flatpak id or the desktop-file id of the process's systemd unit.
  virtual std::optional<std::string> appId(int32_t pid) = 0;
  // The Name of the application's desktop file.
  virtual std::optional<std::string> applicationName(const std::string& appId) = 0;
  virtual std::optional<std::string> executablePath(int32_t pid) = 0;
};

// From /proc and the desktop files; platform/proc/desktop_process_info.h.
std::shared_ptr<ProcessInfo> makeDesktopProcessInfo();

}  // namespace qh
