/*
 * Turns each sink input into one record, so a process playing two streams appears twice, with the
 * same pid but different indices.
 */
#include "platform/sound/playback_processes.h"

#include "platform/proc/app_id.h"

namespace qh {

std::vector<AudioProcess> playbackProcesses(SoundServer& server) {
  std::vector<SinkInputInfo> inputs;
  try {
    inputs = server.sinkInputs();
  } catch (const SoundServerError&) {
    return {};
  }
  std::vector<AudioProcess> processes;
  for (const auto& input : inputs) {
    auto appId = AppId::forPid(input.pid);
    if (!appId) appId = input.appId;
    processes.push_back({input.index, input.pid, appId});
  }
  return processes;
}

}  // namespace qh
