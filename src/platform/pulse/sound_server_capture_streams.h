// The microphone watch's capture streams from the sound server, over any SoundServer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/dispatch.h"
#include "platform/capture_streams.h"
#include "platform/sound_server.h"

namespace qh {

// One source output as the watcher sees it.
CaptureStream captureStreamOf(const SourceOutputInfo& output);

class SoundServerCaptureStreams final : public CaptureStreamLister {
 public:
  // Returns a connected server or throws SoundServerError.
  using Connect = std::function<std::shared_ptr<SoundServer>()>;
  // Connects on first use; while no server answers, tries again at most every `retry`. The
  // streams are read again only after the server announced a change (or a reconnect), and
  // at the latest after `refresh`, so an idle poll asks the server nothing.
  explicit SoundServerCaptureStreams(Connect connect,
                                     std::chrono::milliseconds retry = std::chrono::seconds(5),
                                     std::chrono::milliseconds refresh = std::chrono::seconds(10));
  ~SoundServerCaptureStreams() override;
  // One caller at a time (the watcher's queue).
  std::optional<std::vector<CaptureStream>> captureStreams() override;

 private:
  Connect connect_;
  std::chrono::milliseconds retry_;
  std::chrono::milliseconds refresh_;
  std::shared_ptr<SoundServer> server_;
  std::optional<std::chrono::steady_clock::time_point> nextAttempt_;
  std::optional<std::vector<CaptureStream>> cached_;
  std::chrono::steady_clock::time_point readAt_;
  std::shared_ptr<std::atomic<bool>> changed_ = std::make_shared<std::atomic<bool>>(true);
  SerialQueue notices_{"qv.capture.watch.sound"};
  std::vector<std::unique_ptr<ServerListener>> listeners_;  // before notices_ goes
};

}  // namespace qh
