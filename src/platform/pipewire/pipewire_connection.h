// The process's one connection to PipeWire over its own protocol: a thread loop, a lean context
// (the native protocol and client nodes only, no D-Bus) and a core, with a model of the
// registry's audio nodes, their ports and links and the "default" metadata, seen through the
// server-neutral SoundServer:
// - devices and playback streams are indexed by their node's object.serial, as PipeWire's pulse
//   server numbers them; a sink's monitor is named "<sink>.monitor";
// - the sink a playback stream plays to comes from its links;
// - the defaults are default.audio.sink and default.audio.source of the "default" metadata,
//   empty while the named device is missing.
// Record streams are pw_filters with one float port per channel, which this connection links to
// the device's ports (or one playback stream's output ports) itself; their fragments are handled
// on PipeWire's data thread under the handler lock. When the server goes away, the connection
// tells its listeners and connects again, retrying until the server is back.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/sound/capture_server.h"

namespace qh {

class PipeWireConnection final : public CaptureServer,
                                 public std::enable_shared_from_this<PipeWireConnection> {
 public:
  struct Options {
    // The socket: a name under the runtime folder, or an absolute path; PipeWire's default
    // (PIPEWIRE_REMOTE, else "pipewire-0") when absent.
    std::optional<std::string> remote;
    // The connection and its first look at the registry fail when not done by then.
    std::chrono::milliseconds connectTimeout{5000};
    // Each query's round trip, and a reconnect's first look, likewise.
    std::chrono::milliseconds timeout{5000};
    // Retry cadence after a lost connection: doubling from first to last.
    std::chrono::milliseconds firstRetry{250};
    std::chrono::milliseconds lastRetry{2000};
  };

  // Any thread. Connects and reads the registry, waiting at most `connectTimeout`. Throws
  // SoundServerError ("pw_context_connect failed (Connection refused)").
  static std::shared_ptr<PipeWireConnection> connect(const Options& options);
  ~PipeWireConnection() override;
  PipeWireConnection(const PipeWireConnection&) = delete;
  PipeWireConnection& operator=(const PipeWireConnection&) = delete;

  // True when PipeWire manages the audio here: it has an audio sink or source node. A desktop
  // that runs PipeWire only for screen sharing has none, even with a session manager (whose
  // "default" metadata is there all the same) while PulseAudio holds the devices.
  bool managesAudio();

  // SoundServer. Each query first makes a round trip to the server, so that what it returns
  // includes every change the server made before. While the connection is down they fail with
  // "... failed (Broken pipe)".
  ServerInfo serverInfo() override;
  std::vector<SinkInfo> sinks() override;
  std::vector<SourceInfo> sources() override;
  std::vector<SinkInputInfo> sinkInputs() override;
  std::vector<SourceOutputInfo> sourceOutputs() override;
  std::vector<AudioProcess> audioProcesses() override;
  bool supportsStreamCapture() override { return true; }
  std::unique_ptr<ServerListener> listen(ServerEvent event, Queue& queue,
                                         std::function<void()> handler) override;

  // CaptureServer.
  bool isConnected() const override;
  std::unique_ptr<OpenRecordStream> openRecordStream(const RecordStreamParams& params, Queue& queue,
                                                     RecordDataHandler onData,
                                                     RecordEndHandler onEnded) override;
  void lockHandlers() override;
  void unlockHandlers() override;
  bool timedOut(const SoundServerError& error) const override;

  struct State;

 private:
  explicit PipeWireConnection(const Options& options);
  std::shared_ptr<State> state_;
};

}  // namespace qh
