// The sound devices of one recording, as the recorder asks for them: the permissions they need,
// the microphone and system-audio sources it builds, and the default-device notices. The sound
// server's implementation is platform/sound/server_devices.cc over a server's connection;
// tests script their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "capture_core/capture_request.h"
#include "platform/far_end_feed.h"
#include "platform/microphone_source.h"
#include "platform/permission_state.h"
#include "platform/sound_server.h"
#include "platform/system_audio_source.h"

namespace qh {

class Queue;

class RecordingDevices {
 public:
  enum class Device { defaultSource, defaultSink };

  virtual ~RecordingDevices() = default;

  // The recorder's start sequence (main thread).
  virtual void requestMicrophone(std::chrono::seconds timeout) = 0;
  virtual PermissionState microphonePermission() = 0;
  virtual PermissionState systemAudioPermission() = 0;
  // Connected to a server that supports per-stream monitoring.
  virtual bool tapAvailable() = 0;

  // `farEnd` is given with voice processing: the system audio the canceller removes.
  virtual std::unique_ptr<MicrophoneSource> makeMicrophone(bool voiceProcessing,
                                                           std::shared_ptr<FarEndFeed> farEnd) = 0;
  // Both run their rebuilds and `events` on `controlQueue`, which outlives them.
  virtual std::unique_ptr<SystemAudioSource> makeProcessTap(const CaptureRequest& request,
                                                            Queue& controlQueue,
                                                            SystemAudioEvents events) = 0;
  virtual std::unique_ptr<SystemAudioSource> makeSinkMonitor(Queue& controlQueue,
                                                             SystemAudioEvents events) = 0;

  // Any thread. `handler` runs on `queue` after each change of `device`; null when the
  // registration failed (recording goes on without it).
  virtual std::unique_ptr<ServerListener> listen(Device device, Queue& queue,
                                                 std::function<void()> handler) = 0;
};

// The sound server's devices over one shared connection on the PulseAudio protocol, made on
// first use (from the start sequence). Nothing connects yet.
std::shared_ptr<RecordingDevices> makeSoundServerDevices();

// The devices over PipeWire's own protocol at `socket` (an absolute path), connected at once:
// null, with the reason in `whyNot`, when PipeWire does not answer within `timeout` or does
// not manage the audio (it runs only for screen sharing beside another sound server).
std::shared_ptr<RecordingDevices> makePipeWireDevices(const std::string& socket,
                                                      std::chrono::milliseconds timeout,
                                                      std::string& whyNot);

}  // namespace qh
