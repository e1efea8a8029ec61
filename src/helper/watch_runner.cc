#include <unistd.h>

#include <atomic>

#include "helper/emitter.h"
#include "helper/exits.h"
#include "helper/mic_watcher.h"
#include "helper/runners.h"
#include "helper/stdin_reader.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/x11/x11_window_list.h"

namespace qh {

void runWatch(int64_t intervalMs) {
  MicWatcher::Platform platform;
  platform.streams = std::make_shared<SoundServerCaptureStreams>([] {
    PulseConnection::Options options;
    // A poll waits for this at most; the watcher tries again later.
    options.connectTimeout = std::chrono::milliseconds(1000);
    return std::static_pointer_cast<SoundServer>(PulseConnection::connect(options));
  });
  platform.processes = std::make_shared<DesktopProcessInfo>();
  platform.windows = std::make_shared<X11WindowList>();  // $DISPLAY
  auto watcher = MicWatcher::create(
      intervalMs, std::move(platform),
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
