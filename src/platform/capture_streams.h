// Who records from the sound server: its capture streams, as the microphone watch reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qh {

// One capture stream of the sound server (a source output).
struct CaptureStream {
  bool hasClient = true;             // false for the server's own loopbacks and remaps
  std::optional<int32_t> pid;        // application.process.id
  std::optional<std::string> appId;  // application.id
  bool corked = false;
  bool onMonitor = false;  // recording a sink's monitor, not a microphone
};

class CaptureStreamLister {
 public:
  virtual ~CaptureStreamLister() = default;
  // Nothing when the sound server cannot be reached.
  virtual std::optional<std::vector<CaptureStream>> captureStreams() = 0;
};

// The sound server's capture streams over a connection of their own (made on first use, each
// attempt waiting at most `connectTimeout`); platform/pulse/sound_server_capture_streams.h.
std::shared_ptr<CaptureStreamLister> makeSoundServerCaptureStreams(
    std::chrono::milliseconds connectTimeout);

}  // namespace qh
