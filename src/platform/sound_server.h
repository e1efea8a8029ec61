// The sound server as the recorder, the sources and the microphone watch see it: plain records
// of its devices and streams, change listeners, and its error value. The PulseAudio-protocol
// implementation is platform/pulse/pulse_connection.h; tests may substitute fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "capture_core/audio_process.h"

namespace qh {

class Queue;

// A failed sound-server call: `operation` names the call (it would be `what`, but that is
// std::exception's), `code` is the server's error code and `errorText` its own text for it.
// description() and what(): "pa_stream_connect_record failed (No such entity)".
struct SoundServerError : std::runtime_error {
  SoundServerError(std::string operation_, int code_, std::string errorText_)
      : std::runtime_error(operation_ + " failed (" + errorText_ + ")"),
        operation(std::move(operation_)),
        code(code_),
        errorText(std::move(errorText_)) {}
  std::string description() const { return what(); }

  std::string operation;
  int code;
  std::string errorText;
};

struct ServerInfo {
  std::string serverName;
  std::string defaultSink;
  std::string defaultSource;
  // The default sink's monitor source; empty when there is no default sink.
  std::string defaultSinkMonitor;
};

// How a device keeps its samples, as far as a recording can take them without a conversion in
// the server: native-endian 16-bit integers or 32-bit floats; anything else is `other`.
enum class DeviceSampleFormat { other, int16, float32 };

struct SinkInfo {
  uint32_t index = 0;
  std::string name;
  std::string monitorSource;
  uint32_t rate = 0;
  uint32_t channels = 0;
  DeviceSampleFormat format = DeviceSampleFormat::other;
};

struct SourceInfo {
  uint32_t index = 0;
  std::string name;
  bool isMonitor = false;  // the monitor of a sink
  uint32_t rate = 0;
  uint32_t channels = 0;
  DeviceSampleFormat format = DeviceSampleFormat::other;
};

// A playback stream.
struct SinkInputInfo {
  uint32_t index = 0;
  uint32_t sink = 0;
  std::optional<uint32_t> client;
  int32_t pid = 0;  // application.process.id; 0 when absent
  bool corked = false;
  std::optional<std::string> applicationName;
  std::optional<std::string> appId;  // the stream's own application.id
};

// A capture stream.
struct SourceOutputInfo {
  uint32_t index = 0;
  std::optional<uint32_t> client;  // absent for the server's internal streams
  int32_t pid = 0;                 // application.process.id; 0 when absent
  bool corked = false;
  std::string sourceName;
  bool sourceIsMonitor = false;
  std::optional<std::string> applicationName;  // application.name
  std::optional<std::string> processBinary;    // application.process.binary
  std::optional<std::string> appId;            // application.id
};

enum class ServerEvent {
  defaultSinkChanged,    // the default sink's name changed
  defaultSourceChanged,  // the default source's name changed
  sinkInputsChanged,     // a playback stream appeared, went, moved or changed
  sourceOutputsChanged,  // a capture stream appeared, went or changed
  disconnected,          // the connection broke; the server is being reconnected
  reconnected,           // a new connection is up; streams must be opened again
};

// A registered listener; cancelled on destruction. cancel() from any thread: once it returns,
// the handler is not started again.
class ServerListener {
 public:
  explicit ServerListener(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~ServerListener() { cancel(); }
  ServerListener(const ServerListener&) = delete;
  ServerListener& operator=(const ServerListener&) = delete;
  void cancel() {
    if (auto c = std::exchange(cancel_, nullptr)) c();
  }

 private:
  std::function<void()> cancel_;
};

class SoundServer {
 public:
  virtual ~SoundServer() = default;

  // Any thread except the server's callbacks. Throw SoundServerError.
  virtual ServerInfo serverInfo() = 0;
  virtual std::vector<SinkInfo> sinks() = 0;
  virtual std::vector<SourceInfo> sources() = 0;
  virtual std::vector<SinkInputInfo> sinkInputs() = 0;
  virtual std::vector<SourceOutputInfo> sourceOutputs() = 0;

  // The playback streams as process records (objectID = sink-input index, pid, application
  // id); never fails: empty when the server cannot be asked.
  virtual std::vector<AudioProcess> audioProcesses() = 0;

  // True when the server can capture one playback stream on its own (a monitor stream).
  virtual bool supportsStreamCapture() = 0;

  // Any thread. Runs `handler` on `queue` after each `event` until the listener goes. The
  // queue must outlive the listener.
  virtual std::unique_ptr<ServerListener> listen(ServerEvent event, Queue& queue,
                                                 std::function<void()> handler) = 0;
};

}  // namespace qh
