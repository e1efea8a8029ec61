#include <unistd.h>

#include <atomic>

#include "helper/emitter.h"
#include "helper/exits.h"
#include "helper/mic_watcher.h"
#include "helper/runners.h"
#include "helper/stdin_reader.h"

namespace qh {

void runWatch(const PlatformTables& platform, int64_t intervalMs) {
  MicWatcher::Platform parts;
  // A poll waits this long at most for the sound server; the watcher tries again later.
  parts.streams = platform.audio().makeSoundServerCaptureStreams(std::chrono::milliseconds(1000));
  parts.processes = platform.video().makeDesktopProcessInfo();
  parts.windows = platform.video().makeDesktopWindowList();
  auto watcher = MicWatcher::create(
      intervalMs, std::move(parts),
      [](const nlohmann::ordered_json& event) { Emitter::shared().emit(event); },
      static_cast<int32_t>(getpid()));
  watcher->start();

  // The reader's thread and the main queue may both ask; the first one ends the process.
  static std::atomic<bool> stopping{false};
  auto stopAction = [watcher] {
    if (stopping.exchange(true)) return;
    watcher->stop();
    exitAfterFlush(0);
  };
  StdinReader reader([stopAction](HostCommand command) {
    if (command == HostCommand::stop) stopAction();
  });
  reader.start();
  MainQueue::shared().onTerminationSignals([stopAction](int) { stopAction(); });
  MainQueue::shared().run();
  stopAction();
  exitAfterFlush(0);
}

}  // namespace qh
