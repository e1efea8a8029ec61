// One record stream on the shared connection: float32 or 16-bit interleaved at a fixed rate and
// channel count, handed as AudioBuffers to the owner on the main loop's thread as each fragment
// arrives.
#pragma once

#include <memory>

#include "platform/pulse/pulse_connection.h"
#include "platform/sound/capture_server.h"

namespace qh {

class Queue;

class RecordStream final : public OpenRecordStream {
 public:
  using Params = RecordStreamParams;
  // Runs on the main loop's thread with the loop locked (the connection's handler lock).
  using DataHandler = RecordDataHandler;
  using EndHandler = RecordEndHandler;

  // Any thread but the main loop's. Waits until the stream records. Throws SoundServerError
  // ("pa_stream_connect_record failed (No such entity)"). `onEnded` runs on `queue`.
  static std::unique_ptr<RecordStream> open(const std::shared_ptr<PulseConnection>& connection,
                                            const Params& params, Queue& queue, DataHandler onData,
                                            EndHandler onEnded);
  // Any thread but the main loop's. Disconnects; no data handler runs after it returns, and
  // nothing more is posted to the queue.
  ~RecordStream() override;
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  struct Core;

 private:
  explicit RecordStream(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

}  // namespace qh
