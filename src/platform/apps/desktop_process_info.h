// What the desktop knows about a process, from /proc and the desktop files.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_info.h"

namespace qh {

class DesktopProcessInfo final : public ProcessInfo {
 public:
  std::optional<std::string> appId(int32_t pid) override;
  // Cached per id: desktop files do not change while a meeting runs, and the lookup is not free.
  std::optional<std::string> applicationName(const std::string& appId) override;
  std::optional<std::string> executablePath(int32_t pid) override;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> names_;
};

}  // namespace qh
