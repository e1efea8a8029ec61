/*
 * Answers questions about processes through the AppId functions, and remembers in each object the
 * application names already looked up.
 */
#include "platform/apps/desktop_process_info.h"

#include "platform/apps/desktop_name.h"
#include "platform/proc/app_id.h"

namespace qh {

std::optional<std::string> DesktopProcessInfo::appId(int32_t pid) { return AppId::forPid(pid); }

std::optional<std::string> DesktopProcessInfo::applicationName(const std::string& appId) {
  for (const auto& [id, name] : names_) {
    if (id == appId) return name;
  }
  // A failed lookup is stored too, as nullopt, so an unknown id does not search the desktop files
  // again.
  return names_.emplace_back(appId, AppId::desktopName(appId)).second;
}

std::optional<std::string> DesktopProcessInfo::executablePath(int32_t pid) {
  return AppId::executablePath(pid);
}

std::shared_ptr<ProcessInfo> makeDesktopProcessInfo() {
  return std::make_shared<DesktopProcessInfo>();
}

}  // namespace qh
