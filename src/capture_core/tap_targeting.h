// Which playback streams a capture request names, and when a running per-stream capture has to
// be rebuilt for new ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_core/audio_process.h"
#include "capture_core/capture_request.h"

namespace qh::TapTargeting {

// True when `appId` is `app` or lies below it ("vendor.meet" matches "vendor.meet.helper").
bool appIdMatches(const std::optional<std::string>& appId, const std::string& app);

// The object ids of the processes the request names, in list order; never `ownPid`.
std::vector<uint32_t> matching(const CaptureRequest& request,
                               const std::vector<AudioProcess>& processes, int32_t ownPid);

// The matching processes, or the whole system when none match (or the request is empty).
TapTarget select(const CaptureRequest& request, const std::vector<AudioProcess>& processes,
                 int32_t ownPid);

// True when a matching process appeared that `current` does not capture yet.
bool needsRebuild(const TapTarget& current, const CaptureRequest& request,
                  const std::vector<AudioProcess>& processes, int32_t ownPid);

// The matching processes, or `current` when none match: a capture never widens by itself.
TapTarget rebuildTarget(const TapTarget& current, const CaptureRequest& request,
                        const std::vector<AudioProcess>& processes, int32_t ownPid);

}  // namespace qh::TapTargeting
