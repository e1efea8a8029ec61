/*
 * Finds an application id's desktop file through GIO and returns its name; an empty id, a missing
 * file and an empty name all give nullopt.
 */
#include "platform/apps/desktop_name.h"

#include <gio/gdesktopappinfo.h>

#include <memory>

namespace qh::AppId {
namespace {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

}  // namespace

std::optional<std::string> desktopName(const std::string& appId) {
  if (appId.empty()) return std::nullopt;
  std::string file = appId + ".desktop";
  std::unique_ptr<GDesktopAppInfo, GObjectUnref> info(g_desktop_app_info_new(file.c_str()));
  if (!info) return std::nullopt;
  const char* name = g_app_info_get_name(G_APP_INFO(info.get()));
  if (!name || !*name) return std::nullopt;
  // Copied because the name belongs to `info`, which is released on return.
  return std::string(name);
}

}  // namespace qh::AppId
