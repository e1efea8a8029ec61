// An application's name as its desktop file gives it (GIO's desktop-file lookup, with the
// user's locale and the XDG data folders).
#pragma once

#include <optional>
#include <string>

namespace qh::AppId {

// The desktop file's Name for an application id; nullopt when there is no such desktop file.
std::optional<std::string> desktopName(const std::string& appId);

}  // namespace qh::AppId
