// A sound server as the recording's sources use it: the server-neutral SoundServer, plus record
// streams on a device or on one playback stream, whose handlers run under one lock the owner
// may take as well. Implemented over the PulseAudio protocol (platform/pulse/) and PipeWire's
// own (platform/pipewire/).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture_core/audio_buffer.h"
#include "platform/sound_server.h"

namespace qh {

class Queue;

struct RecordStreamParams {
  std::string device;                     // a source name (a sink's monitor source too)
  std::optional<uint32_t> monitorStream;  // only this playback stream of a monitor source
  uint32_t rate = 48000;
  uint32_t channels = 2;
  // float32 or int16. A device that keeps 16-bit samples is best asked for them: the server
  // then hands on its own data, half the size, instead of converting every sample to float,
  // and the conversion here (x / 32768) gives the same floats the server's would.
  SampleFormat format = SampleFormat::float32;
  // The latency asked of the server. PipeWire runs the whole graph at the smallest latency any
  // stream asks for, and every process in it must answer within one cycle: 20 ms made that 512
  // frames (10.7 ms), and a server process held off the CPU longer than that on a loaded
  // machine lost the cycle's audio, a gap in the recording. 50 ms leaves PipeWire its longest
  // default cycle (2048 frames at 48 kHz); the session's cushion takes the later delivery.
  std::chrono::milliseconds fragment{50};
  std::string name = "capture";
  // How long the server may take until the stream records.
  std::chrono::milliseconds startTimeout{5000};
  // The server must not move the stream: PipeWire would otherwise move a per-stream monitor
  // whose sink input ended to the default source and deliver silence instead of failing it.
  bool dontMove = true;
};

// Runs on the server's delivering thread under the handler lock, the buffer valid only for the
// call: it copies or converts what it keeps and returns, never waits, and never calls the
// server. A fragment handed on to a thread of its own would cost a wake-up of that thread for
// every fragment, which is most of what a plain recording costs.
using RecordDataHandler = std::function<void(const AudioBuffer& buffer)>;
// The stream failed or was ended by the server after it was opened (its device went away);
// the server's text. Not called when the whole connection broke.
using RecordEndHandler = std::function<void(const std::string& reason)>;

// An open record stream. Its destruction (any thread but the server's) disconnects it: no data
// handler runs after it returns, and nothing more is posted to its queue.
class OpenRecordStream {
 public:
  virtual ~OpenRecordStream() = default;
};

class CaptureServer : public SoundServer {
 public:
  virtual bool isConnected() const = 0;

  // Any thread but the server's. Waits until the stream records. Throws SoundServerError.
  // `onEnded` runs on `queue`.
  virtual std::unique_ptr<OpenRecordStream> openRecordStream(const RecordStreamParams& params,
                                                             Queue& queue, RecordDataHandler onData,
                                                             RecordEndHandler onEnded) = 0;

  // The lock the data handlers run under. Not reentrant; never held while waiting on a queue
  // or while a stream is opened or closed.
  virtual void lockHandlers() = 0;
  virtual void unlockHandlers() = 0;

  // A SoundServerError of this server that says the call's time ran out.
  virtual bool timedOut(const SoundServerError& error) const = 0;
};

class HandlerLock {
 public:
  explicit HandlerLock(CaptureServer& server) : server_(server) { server_.lockHandlers(); }
  ~HandlerLock() { server_.unlockHandlers(); }
  HandlerLock(const HandlerLock&) = delete;
  HandlerLock& operator=(const HandlerLock&) = delete;

 private:
  CaptureServer& server_;
};

}  // namespace qh
