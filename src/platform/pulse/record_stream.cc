/*
 * Records from a PulseAudio device and hands the fragments to a handler on the main loop's thread.
 * Opening builds a Core, whose address is the userdata of both callbacks, and waits under the
 * loop's lock until the stream is ready. From then on the read callback delivers audio, and the
 * state callback posts a later failure to the owner's queue. A failed opening and the destructor
 * share one teardown, which needs the lock held.
 */
#include "platform/pulse/record_stream.h"

#include <cstring>

#include "base/dispatch.h"

namespace qh {

// Lives on the heap because the callbacks keep its raw address: handing the unique_ptr to the
// RecordStream leaves that address unchanged.
struct RecordStream::Core {
  std::shared_ptr<PulseConnection> connection;
  pa_stream* stream = nullptr;  // under the main loop's lock
  Queue* queue = nullptr;
  std::shared_ptr<DataHandler> onData;
  std::shared_ptr<EndHandler> onEnded;
  size_t frameBytes = 0;
  AudioBuffer fragment;  // under the lock: reused by every fragment
  bool opened = false;   // under the lock
  bool ended = false;    // under the lock
};

namespace {

void readThunk(pa_stream* s, size_t, void* userdata) {
  auto* core = static_cast<RecordStream::Core*>(userdata);
  const size_t frameBytes = core->frameBytes;
  AudioBuffer& buffer = core->fragment;
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    // Zero bytes means the buffer is empty, and then there is nothing to drop. A hole has null
    // data but a nonzero size, so it goes on below.
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    // Rounds down to whole frames: 10 bytes at 4 bytes a frame give 2 frames, 8 bytes are copied
    // and the other 2 go with the drop.
    buffer.frames = static_cast<uint32_t>(bytes / frameBytes);
    const size_t whole = static_cast<size_t>(buffer.frames) * frameBytes;
    if (data) {
      const auto* first = static_cast<const std::byte*>(data);
      buffer.data.assign(first, first + whole);
    } else {
      // A hole (no data for that stretch) is silence of the same length: timing is kept.
      buffer.data.assign(whole, std::byte{0});
    }
    // Nothing to do when dropping fails: the stream is going away and the data with it.
    (void)pa_stream_drop(s);
    // Less than one frame arrived. It is already dropped, so the next peek moves on.
    if (buffer.frames == 0) continue;
    (*core->onData)(buffer);
  }
}

void stateThunk(pa_stream* s, void* userdata) {
  auto* core = static_cast<RecordStream::Core*>(userdata);
  // Comes before the early return because open waits while `opened` is still false, and it must
  // wake for failures as well as for readiness.
  core->connection->signalWaiters();
  if (!core->opened || core->ended) return;
  pa_stream_state_t state = pa_stream_get_state(s);
  if (PA_STREAM_IS_GOOD(state)) return;
  // Set before the context check, so a broken connection also uses up the one report a stream can
  // make.
  core->ended = true;
  // Streams fail after their context did: that is the connection's break, which the owners
  // hear about from the connection, not a stream of theirs ending.
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(pa_stream_get_context(s)))) return;
  // Copied to a string here, under the lock, since the context's error may have changed by the
  // time the queue runs the handler.
  std::string reason = pa_strerror(pa_context_errno(pa_stream_get_context(s)));
  core->queue->post([handler = core->onEnded, reason] { (*handler)(reason); });
}

// Call with the loop locked. The callbacks go first, so the state change that the disconnect
// causes cannot reach a Core about to be destroyed. A second call finds a null stream and does
// nothing.
void release(RecordStream::Core& core) {
  if (!core.stream) return;
  pa_stream_set_read_callback(core.stream, nullptr, nullptr);
  pa_stream_set_state_callback(core.stream, nullptr, nullptr);
  // Fails only for a stream that is already dead, which needs no disconnect.
  (void)pa_stream_disconnect(core.stream);
  pa_stream_unref(core.stream);
  core.stream = nullptr;
}

}  // namespace

std::unique_ptr<RecordStream> RecordStream::open(const std::shared_ptr<PulseConnection>& connection,
                                                 const Params& params, Queue& queue,
                                                 DataHandler onData, EndHandler onEnded) {
  auto core = std::make_unique<Core>();
  core->connection = connection;
  core->queue = &queue;
  core->onData = std::make_shared<DataHandler>(std::move(onData));
  core->onEnded = std::make_shared<EndHandler>(std::move(onEnded));
  core->fragment.sampleRate = params.rate;
  core->fragment.channels = params.channels;
  const bool int16 = params.format == SampleFormat::int16;
  core->fragment.format = int16 ? SampleFormat::int16 : SampleFormat::float32;
  core->fragment.interleaved = true;
  // Stereo int16 gives 2 * 2 = 4 bytes, stereo float32 2 * 4 = 8.
  core->frameBytes = params.channels * bytesPerSample(core->fragment.format);

  // Declared after `core`, so a throw unlocks the loop before the Core lets go of its connection.
  PulseConnection::Lock lock(*connection);
  pa_context* ctx = connection->context(lock);
  if (!ctx) throw pulseError("pa_stream_new", PA_ERR_BADSTATE);
  pa_sample_spec sampleFormat{int16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE, params.rate,
                              static_cast<uint8_t>(params.channels)};
  pa_channel_map map;
  // Turns away a zero rate or channel count, and a count the default layout has no map for.
  if (!pa_sample_spec_valid(&sampleFormat) ||
      !pa_channel_map_init_auto(&map, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT))
    throw pulseError("pa_stream_new", PA_ERR_INVALID);
  core->stream = pa_stream_new(ctx, params.name.c_str(), &sampleFormat, &map);
  if (!core->stream) throw pulseError("pa_stream_new", pa_context_errno(ctx));
  // The error code is an argument, so it is read before release disconnects the stream and can
  // disturb it.
  auto fail = [&](const char* what, int code) {
    release(*core);
    return pulseError(what, code);
  };
  // PulseAudio accepts this only before the stream is connected.
  if (params.monitorStream && pa_stream_set_monitor_stream(core->stream, *params.monitorStream) < 0)
    throw fail("pa_stream_set_monitor_stream", pa_context_errno(ctx));
  pa_stream_set_read_callback(core->stream, readThunk, core.get());
  pa_stream_set_state_callback(core->stream, stateThunk, core.get());

  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
  // 50 ms of stereo float32 at 48 kHz is 2400 frames of 8 bytes, so 19200 bytes.
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(
      static_cast<pa_usec_t>(std::chrono::microseconds(params.fragment).count()), &sampleFormat));
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                              (params.dontMove ? PA_STREAM_DONT_MOVE : 0));
  if (pa_stream_connect_record(core->stream, params.device.c_str(), &attr, flags) < 0)
    throw fail("pa_stream_connect_record", pa_context_errno(ctx));
  // Fixed once, so wake-ups for other events on the shared connection do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + params.startTimeout;
  for (;;) {
    pa_stream_state_t state = pa_stream_get_state(core->stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) throw fail("pa_stream_connect_record", pa_context_errno(ctx));
    // The state is read again after a timeout: a stream that became ready just at the deadline
    // still counts as opened.
    if (!connection->waitUntil(lock, deadline) &&
        pa_stream_get_state(core->stream) != PA_STREAM_READY)
      throw fail("pa_stream_connect_record", PA_ERR_TIMEOUT);
  }
  // Still under the lock, so no state change slips in between the ready check and this. Later
  // failures go to onEnded instead of being thrown.
  core->opened = true;
  return std::unique_ptr<RecordStream>(new RecordStream(std::move(core)));
}

std::unique_ptr<OpenRecordStream> PulseConnection::openRecordStream(
    const RecordStreamParams& params, Queue& queue, RecordDataHandler onData,
    RecordEndHandler onEnded) {
  return RecordStream::open(shared_from_this(), params, queue, std::move(onData),
                            std::move(onEnded));
}

RecordStream::RecordStream(std::unique_ptr<Core> core) : core_(std::move(core)) {}

// The callbacks run with the loop locked, so once the lock is held none is in progress, and
// release keeps new ones from starting. The lock ends with the body, before core_ gives up its
// reference to the connection.
RecordStream::~RecordStream() {
  PulseConnection::Lock lock(*core_->connection);
  release(*core_);
}

}  // namespace qh
