/*
 * Matches a capture request against the list of audio processes and derives tap targets from the
 * result. Initial selection, the rebuild test and the rebuilt target all use the same matching
 * function, so they agree on who belongs to the request.
 */
#include "capture_core/tap_targeting.h"

#include <algorithm>
#include <set>

namespace qh::TapTargeting {

bool appIdMatches(const std::optional<std::string>& appId, const std::string& app) {
  if (!appId || appId->empty() || app.empty()) return false;
  if (*appId == app) return true;
  // The dot keeps matches on whole components: "vendor.meet" does not match "vendor.meeting".
  return appId->size() > app.size() && appId->compare(0, app.size(), app) == 0 &&
         (*appId)[app.size()] == '.';
}

std::vector<uint32_t> matching(const CaptureRequest& request,
                               const std::vector<AudioProcess>& processes, int32_t ownPid) {
  std::vector<uint32_t> ids;
  if (request.isEmpty()) return ids;
  for (const auto& process : processes) {
    if (process.pid == ownPid) continue;
    bool byPid = request.pid && *request.pid == process.pid;
    bool byApp = request.app && appIdMatches(process.appId, *request.app);
    // Pid and app are alternatives, and a process meeting both is still listed once.
    if (byPid || byApp) ids.push_back(process.objectID);
  }
  return ids;
}

TapTarget select(const CaptureRequest& request, const std::vector<AudioProcess>& processes,
                 int32_t ownPid) {
  auto ids = matching(request, processes, ownPid);
  return ids.empty() ? TapTarget::wholeSystem() : TapTarget::of(std::move(ids));
}

bool needsRebuild(const TapTarget& current, const CaptureRequest& request,
                  const std::vector<AudioProcess>& processes, int32_t ownPid) {
  if (current.systemWide) return false;
  std::set<uint32_t> now;
  for (uint32_t id : matching(request, processes, ownPid)) now.insert(id);
  // What remains are matches not yet captured. With 4 and 7 captured, matches 7 and 9 leave 9 and
  // ask for a rebuild; a match of 7 alone does not, so departed processes never trigger one.
  for (uint32_t id : current.processes) now.erase(id);
  return !now.empty();
}

TapTarget rebuildTarget(const TapTarget& current, const CaptureRequest& request,
                        const std::vector<AudioProcess>& processes, int32_t ownPid) {
  auto ids = matching(request, processes, ownPid);
  // The new list replaces the old one, so ids that no longer match are dropped, unless nothing
  // matches.
  return ids.empty() ? current : TapTarget::of(std::move(ids));
}

}  // namespace qh::TapTargeting
