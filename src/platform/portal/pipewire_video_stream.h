// The screen-cast portal's video: a libpipewire-0.3 stream on the connection the portal handed
// out, taking raw 32-bit RGB pictures (shared memory, or DMA-BUF when it can be mapped) and
// turning each into the encoder's picture on the stream's own thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "platform/portal/screencast_portal.h"
#include "platform/video_capture.h"

namespace qh::portal {

class PipeWireVideoStream final : public VideoCaptureStream {
 public:
  // How long a running stream may go without its first picture before it counts as broken: a
  // desktop that hands out a stream and never fills it (seen with KDE Plasma without a GPU, and
  // with wlroots for a still screen) would otherwise record nothing without a word.
  static constexpr std::chrono::milliseconds kNoPictureTimeout{10'000};

  // `fd` comes from session->openPipeWireRemote(); the stream owns it from here on. The session
  // (none in tests) stays open while the stream runs and is closed by stop(). When no picture
  // came `noPictureTimeout` after the stream began to run, a diagnostic says so and the stream
  // stops with `other`.
  PipeWireVideoStream(std::shared_ptr<ScreenCastSession> session, int fd, uint32_t nodeId,
                      const CaptureStreamConfig& config, Handlers handlers,
                      std::chrono::milliseconds noPictureTimeout = kNoPictureTimeout);
  ~PipeWireVideoStream() override;  // stop()

  // The size of the node's first picture (its crop region when it has one), read on a stream of
  // its own that ends before this returns; nothing when no picture came within `timeout`.
  // `fd` as for the constructor.
  static std::optional<PixelSize> firstPictureSize(int fd, uint32_t nodeId,
                                                   std::chrono::milliseconds timeout);

  // Connects to the node and waits (at most 10 s) until pictures can flow. Throws CaptureError.
  void start() override;
  // The portal has chosen what is shared: a running stream cannot be pointed elsewhere.
  void update(const CaptureFilter& filter) override;
  void stop(std::chrono::milliseconds timeout) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qh::portal
