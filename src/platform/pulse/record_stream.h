// One record stream on the shared connection: float32 or 16-bit interleaved at a fixed rate and
// channel count, handed as AudioBuffers to the owner on the main loop's thread as each fragment
// arrives.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture_core/audio_buffer.h"
#include "platform/pulse/pulse_connection.h"

namespace qh {

class Queue;

class RecordStream {
 public:
  struct Params {
    std::string device;                     // a source name
    std::optional<uint32_t> monitorStream;  // only this sink input of a monitor source
    uint32_t rate = 48000;
    uint32_t channels = 2;
    // float32 or int16. A device that keeps 16-bit samples is best asked for them: the server
    // then hands on its own data, half the size, instead of converting every sample to float,
    // and the conversion here (x / 32768) gives the same floats the server's would.
    SampleFormat format = SampleFormat::float32;
    // The latency asked of the server (PA_STREAM_ADJUST_LATENCY). PipeWire runs the whole graph
    // at the smallest latency any stream asks for, and every process in it must answer within
    // one cycle: 20 ms made that 512 frames (10.7 ms), and a server process held off the CPU
    // longer than that on a loaded machine lost the cycle's audio, a gap in the recording.
    // 50 ms leaves PipeWire its longest default cycle (2048 frames at 48 kHz); the session's
    // cushion takes the later delivery.
    std::chrono::milliseconds fragment{50};
    std::string name = "capture";
    // How long the server may take until the stream records.
    std::chrono::milliseconds startTimeout{5000};
    // The server must not move the stream: PipeWire would otherwise move a per-stream monitor
    // whose sink input ended to the default source and deliver silence instead of failing it.
    bool dontMove = true;
  };
  // Runs on the main loop's thread with the loop locked, the buffer valid only for the call: it
  // copies or converts what it keeps and returns, never waits, and never calls the connection.
  // A fragment handed on to a thread of its own would cost a wake-up of that thread for every
  // fragment, which is most of what a plain recording costs.
  using DataHandler = std::function<void(const AudioBuffer& buffer)>;
  // The stream failed or was killed by the server after it was opened; the server's text. Not
  // called when the whole connection broke.
  using EndHandler = std::function<void(const std::string& reason)>;

  // Any thread but the main loop's. Waits until the stream records. Throws SoundServerError
  // ("pa_stream_connect_record failed (No such entity)"). `onEnded` runs on `queue`.
  static std::unique_ptr<RecordStream> open(const std::shared_ptr<PulseConnection>& connection,
                                            const Params& params, Queue& queue, DataHandler onData,
                                            EndHandler onEnded);
  // Any thread but the main loop's. Disconnects; no data handler runs after it returns, and
  // nothing more is posted to the queue.
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  struct Core;

 private:
  explicit RecordStream(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

}  // namespace qh
