/*
 * Receives a screen-cast node's pictures on a PipeWire loop thread, converts them and passes them
 * to the handlers. start() connects and then waits until a callback reports that the stream runs
 * or failed; a later failure goes to the stopped handler at most once. For each wake-up
 * onProcess() keeps the newest buffer, finds the picture in it, converts it and gives the buffer
 * back before the handler runs. stop() silences the handlers, closes the session and then tears
 * the loop down. firstPictureSize() uses the same path without session or handlers.
 */
#include "platform/portal/pipewire_video_stream.h"

#include <linux/dma-buf.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/diagnostics.h"
#include "platform/portal/pipewire_params.h"
#include "platform/swscale/picture_scaler.h"

namespace qh::portal {
namespace {

using namespace std::chrono_literals;

// The error text in start() spells out this time and has to change with it.
constexpr auto kStartTimeout = 10s;

// Covers the formats that qh_pw_video_formats() offers; the two lists must stay in step. A format
// missing here is dropped in onParamChanged(), and no picture comes from it.
std::optional<PackedPixelFormat> packedFormat(uint32_t spaFormat) {
  switch (spaFormat) {
    case SPA_VIDEO_FORMAT_BGRx:
      return PackedPixelFormat::bgrx;
    case SPA_VIDEO_FORMAT_BGRA:
      return PackedPixelFormat::bgra;
    case SPA_VIDEO_FORMAT_RGBx:
      return PackedPixelFormat::rgbx;
    case SPA_VIDEO_FORMAT_RGBA:
      return PackedPixelFormat::rgba;
    case SPA_VIDEO_FORMAT_xRGB:
      return PackedPixelFormat::xrgb;
    case SPA_VIDEO_FORMAT_xBGR:
      return PackedPixelFormat::xbgr;
    default:
      return std::nullopt;
  }
}

// PipeWire results are negative errno values.
std::string resultText(int res) { return std::strerror(res < 0 ? -res : res); }

// Streams may connect from several threads; call_once makes the others wait until the library is
// initialised.
void initPipeWireOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// CPU access to a DMA-BUF is bracketed by sync calls, so that the exporter flushes its caches.
// A failed sync leaves the mapping readable; the picture may show a partial update at worst.
void dmaBufSync(int fd, uint64_t flags) {
  dma_buf_sync sync{};
  sync.flags = flags;
  // Only a call interrupted by a signal is repeated; any other error ends the loop.
  while (ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Fields marked [loop] are touched only on the PipeWire loop's thread, or with its lock held;
// [handlers] only under handlersMutex.
struct PipeWireVideoStream::Impl {
  std::shared_ptr<ScreenCastSession> session;
  // Owned here until connect() hands it to the context and sets it to -1; teardown() closes it
  // only while it is still held.
  int fd;
  uint32_t nodeId;
  CaptureStreamConfig config;
  std::chrono::milliseconds noPictureTimeout;

  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;  // [loop]
  pw_core* core = nullptr;        // [loop]
  pw_registry* registry = nullptr;
  pw_stream* stream = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  spa_hook streamListener{};
  std::optional<spa_video_info_raw> format;  // [loop]
  PictureScaler scaler;                      // [loop]
  spa_source* noPictureTimer = nullptr;      // [loop] armed until the first picture
  bool pictureSeen = false;                  // [loop]

  std::mutex handlersMutex;
  Handlers handlers;         // [handlers]
  bool active = true;        // [handlers] false once stop() began
  // One break can show up as a core error, a stream state, a removed node and a closed session;
  // only the first is passed on.
  bool stoppedSent = false;  // [handlers]

  std::mutex startMutex;  // guards the three below; start() waits on `started`
  std::condition_variable started;
  bool streaming = false;
  std::optional<std::string> startError;
  // Only the first picture's size is wanted (firstPictureSize): nothing is converted.
  bool sizeOnly = false;
  std::optional<PixelSize> firstSize;

  Impl(std::shared_ptr<ScreenCastSession> s, int connection, uint32_t node,
       const CaptureStreamConfig& c, Handlers h, std::chrono::milliseconds noPicture)
      : session(std::move(s)),
        fd(connection),
        nodeId(node),
        config(c),
        noPictureTimeout(noPicture),
        scaler(c.size, WhenPoolFull::allocate),
        handlers(std::move(h)) {}

  // Callable from the loop's thread and from the session's closed notice. Before the stream runs,
  // the first error is stored for start() to throw and no handler is called. startMutex is
  // released before handlersMutex is taken, so the two are never nested here. The stopped handler
  // runs under handlersMutex, which stop() also takes, so it must not call stop() itself.
  void reportStopped(const CaptureError& error) {
    {
      std::lock_guard lock(startMutex);
      if (!streaming && !startError) {
        startError = error.description;
        started.notify_all();
        return;
      }
    }
    std::lock_guard lock(handlersMutex);
    if (!active || stoppedSent) return;
    stoppedSent = true;
    if (handlers.stopped) handlers.stopped(error);
  }

  // --- PipeWire callbacks, on the loop's thread ---------------------------------------------

  static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Impl*>(data);
    // Errors of single objects come back as stream errors; the core's own is the connection.
    if (id != PW_ID_CORE) return;
    self->reportStopped({CaptureError::Kind::other, std::string("PipeWire connection: ") +
                                                        (message ? message : "") + " (" +
                                                        resultText(res) + ")"});
  }

  static void onGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    // The desktop took the shared monitor's node away: the share has ended.
    if (id == self->nodeId)
      self->reportStopped({CaptureError::Kind::stoppedByUser, "the desktop ended the screen cast"});
  }

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                             const char* error) {
    auto* self = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_STREAMING) {
      // The timer is armed before start() is woken, so the wait for a first picture counts from
      // the moment the stream runs.
      self->armNoPictureTimer();
      std::lock_guard lock(self->startMutex);
      self->streaming = true;
      self->started.notify_all();
    } else if (state == PW_STREAM_STATE_ERROR) {
      self->reportStopped({CaptureError::Kind::other,
                           std::string("PipeWire stream: ") + (error ? error : "error")});
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
      self->reportStopped({CaptureError::Kind::stoppedByUser, "the desktop ended the screen cast"});
    }
  }

  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    // A null parameter means that the format was cleared; the stored one is kept until a new one
    // arrives.
    if (id != SPA_PARAM_Format || !param) return;
    // Read in place: GCC 12 takes a copy from a local that was handed to C code for a dangling
    // pointer.
    spa_video_info_raw& info = self->format.emplace();
    // With `format` empty, pictureRegion() rejects every buffer, so nothing is read by a layout
    // that was not understood.
    if (qh_pw_parse_video_format(param, &info) != 0 || !packedFormat(info.format)) {
      self->format.reset();
      return;
    }
    // The three pods are built in this stack buffer and must be passed on before the function
    // returns.
    uint8_t bytes[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, bytes, sizeof bytes);
    const spa_pod* params[3] = {qh_pw_video_buffers(&builder), qh_pw_header_meta(&builder),
                                qh_pw_crop_meta(&builder)};
    // A failure leaves the stream's defaults, which shared memory satisfies as well.
    (void)pw_stream_update_params(self->stream, params, 3);
  }

  static void onProcess(void* data) {
    auto* self = static_cast<Impl*>(data);
    // Only the newest picture matters: older ones still queued go back at once.
    pw_buffer* newest = nullptr;
    // With three buffers queued, the first two go straight back and the third is used. Every
    // dequeued buffer has to be queued again, or the stream runs out of them.
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
      if (newest) pw_stream_queue_buffer(self->stream, newest);
      newest = b;
    }
    if (!newest) return;
    if (self->sizeOnly) {
      const auto region = self->pictureRegion(newest->buffer);
      // Once the buffer is back the producer may overwrite its pixels, so only the region's width
      // and height are used afterwards.
      pw_stream_queue_buffer(self->stream, newest);
      if (!region) return;
      std::lock_guard lock(self->startMutex);
      if (!self->firstSize) self->firstSize = PixelSize{region->width, region->height};
      self->started.notify_all();
      return;
    }
    // All reading of the buffer's pixels has to be finished here, because the buffer goes back
    // before the handler sees the picture. A slow handler therefore does not hold a buffer.
    VideoPicture picture = self->convert(newest->buffer);
    pw_stream_queue_buffer(self->stream, newest);
    // Corrupted or dataless buffers do not count as the first picture, so the no-picture timer
    // keeps running through them.
    if (picture.empty()) return;
    if (!self->pictureSeen) {
      self->pictureSeen = true;
      self->disarmNoPictureTimer();
    }
    std::lock_guard lock(self->handlersMutex);
    // Every buffer of this damage-driven stream carries content the compositor changed.
    if (self->active && self->handlers.picture)
      self->handlers.picture(picture, FrameStatus::complete);
  }

  // The first time the stream runs, the wait for its first picture begins.
  void armNoPictureTimer() {
    // A pending timer is not restarted when the stream pauses and resumes. The size-only mode
    // needs none, since firstPictureSize() limits its own wait.
    if (sizeOnly || pictureSeen || noPictureTimer) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(noPictureTimeout).count();
    noPictureTimer = qh_pw_loop_add_timer(pw_thread_loop_get_loop(loop), onNoPicture, this, ns);
  }

  // Needs the loop's thread or its lock. Clearing the pointer lets a second call return at once,
  // as happens when teardown() follows a picture or a timeout.
  void disarmNoPictureTimer() {
    if (!noPictureTimer) return;
    qh_pw_loop_destroy_source(pw_thread_loop_get_loop(loop), noPictureTimer);
    noPictureTimer = nullptr;
  }

  static void onNoPicture(void* data, uint64_t) {
    auto* self = static_cast<Impl*>(data);
    self->disarmNoPictureTimer();
    if (self->pictureSeen) return;
    // Rounded up to whole seconds: 1500 ms give (1500 + 999) / 1000 = 2, and 5000 ms stay 5.
    std::string text = "no picture from the screen-cast stream in " +
                       std::to_string((self->noPictureTimeout.count() + 999) / 1000) + " s";
    {
      std::lock_guard lock(self->handlersMutex);
      // Checked here so that a stream already stopped writes no diagnostic. reportStopped() checks
      // again, because the lock is released in between.
      if (!self->active || self->stoppedSent) return;
    }
    diagnostic("video: " + text);
    self->reportStopped({CaptureError::Kind::other, std::move(text)});
  }

  // Where the picture is in a buffer: the whole frame, or the crop region inside it.
  struct Region {
    // Points into the mapped buffer and is valid only until the buffer is queued again.
    const uint8_t* pixels;
    int64_t width;
    int64_t height;
    int64_t stride;
  };

  // Checks the sizes the producer states against the mapped memory before a pixel is read. Returns
  // nothing without a negotiated format, for corrupted or empty buffers and for a frame that does
  // not fit.
  std::optional<Region> pictureRegion(spa_buffer* buffer) const {
    if (!format || buffer->n_datas < 1) return std::nullopt;
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
      if (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) return std::nullopt;
    }
    const spa_data& d = buffer->datas[0];
    // No data: a cursor-only update, or a DMA-BUF that could not be mapped.
    if (!d.data || !d.chunk || d.chunk->size == 0) return std::nullopt;
    const auto width = static_cast<int64_t>(format->size.width);
    const auto height = static_cast<int64_t>(format->size.height);
    // A missing or negative stride is taken as tightly packed rows: at 4 bytes a pixel, a width of
    // 1920 gives 7680.
    const int64_t stride = d.chunk->stride > 0 ? d.chunk->stride : width * 4;
    // The offset is wrapped into the mapping; the 1 avoids a division by zero, and a zero
    // `maxsize` then fails the size check below.
    const int64_t offset = d.chunk->offset % (d.maxsize > 0 ? d.maxsize : 1);
    // The last row needs only its pixels, not a full stride. 1920x1080 with a stride of 8192 needs
    // 8192 * 1079 + 7680 = 8846848 bytes after the offset.
    if (width <= 0 || height <= 0 || stride < width * 4 ||
        offset + stride * (height - 1) + width * 4 > static_cast<int64_t>(d.maxsize)) {
      return std::nullopt;
    }
    Region region{static_cast<const uint8_t*>(d.data) + offset, width, height, stride};
    // A crop region that lies inside the frame narrows the picture to it; any other is ignored.
    if (auto* crop = static_cast<spa_meta_region*>(
            spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
      const int64_t x = crop->region.position.x;
      const int64_t y = crop->region.position.y;
      const int64_t w = crop->region.size.width;
      const int64_t h = crop->region.size.height;
      if (w > 0 && h > 0 && x >= 0 && y >= 0 && x + w <= width && y + h <= height) {
        // A crop at x = 100, y = 50 with a stride of 7680 moves the start by 50 * 7680 + 100 * 4 =
        // 384400 bytes. The stride stays that of the whole frame, since the rows still lie that
        // far apart.
        region.pixels += y * stride + x * 4;
        region.width = w;
        region.height = h;
      }
    }
    return region;
  }

  VideoPicture convert(spa_buffer* buffer) {
    const auto region = pictureRegion(buffer);
    if (!region) return {};
    const spa_data& d = buffer->datas[0];
    const bool dmaBuf = d.type == SPA_DATA_DmaBuf && d.fd >= 0;
    // Has to come before the first pixel is read, and the END call below must follow the last read
    // with the same READ flag.
    if (dmaBuf) dmaBufSync(static_cast<int>(d.fd), DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ);
    // The format can be dereferenced without a check: pictureRegion() returned a region only
    // because one is set, and onParamChanged() keeps only formats that packedFormat() knows.
    VideoPicture picture = scaler.convert(
        region->pixels, static_cast<int>(region->width), static_cast<int>(region->height),
        static_cast<int>(region->stride), *packedFormat(format->format));
    if (dmaBuf) dmaBufSync(static_cast<int>(d.fd), DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ);
    return picture;
  }

  // Members rather than locals, because the listeners keep pointers to these tables for as long as
  // they are attached.
  pw_core_events coreEvents{};
  pw_registry_events registryEvents{};
  pw_stream_events streamEvents{};

  // Each failure throws with the loop unlocked and leaves what was already made in the members, so
  // the caller must run teardown() afterwards. The loop's thread starts last, so its callbacks
  // never meet a half-built stream.
  void connect() {
    initPipeWireOnce();
    loop = pw_thread_loop_new("qv.capture.portal.video", nullptr);
    if (!loop) throw CaptureError{CaptureError::Kind::other, "pw_thread_loop_new failed"};
    pw_thread_loop_lock(loop);
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    if (!context) {
      pw_thread_loop_unlock(loop);
      throw CaptureError{CaptureError::Kind::other, "pw_context_new failed"};
    }
    core = pw_context_connect_fd(context, fd, nullptr, 0);
    fd = -1;  // the context owns it now, whether the connection came up or not
    if (!core) {
      // Saved at once, because the unlock may change errno.
      const int err = errno;
      pw_thread_loop_unlock(loop);
      throw CaptureError{CaptureError::Kind::other,
                         std::string("pw_context_connect_fd failed (") + std::strerror(err) + ")"};
    }
    coreEvents.version = PW_VERSION_CORE_EVENTS;
    coreEvents.error = onCoreError;
    // The proxy calls: the add_listener macros rest on a compiler extension.
    pw_proxy_add_object_listener(reinterpret_cast<pw_proxy*>(core), &coreListener, &coreEvents,
                                 this);
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    // A missing registry is tolerated: only the notice that the node was removed is lost, while
    // stream and core errors still arrive.
    if (registry) {
      registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
      registryEvents.global_remove = onGlobalRemove;
      pw_proxy_add_object_listener(reinterpret_cast<pw_proxy*>(registry), &registryListener,
                                   &registryEvents, this);
    }
    stream = pw_stream_new(core, "quillon-helper screen",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream) {
      const int err = errno;
      pw_thread_loop_unlock(loop);
      throw CaptureError{CaptureError::Kind::other,
                         std::string("pw_stream_new failed (") + std::strerror(err) + ")"};
    }
    streamEvents.version = PW_VERSION_STREAM_EVENTS;
    streamEvents.state_changed = onStateChanged;
    streamEvents.param_changed = onParamChanged;
    streamEvents.process = onProcess;
    pw_stream_add_listener(stream, &streamListener, &streamEvents, this);
    uint8_t bytes[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, bytes, sizeof bytes);
    const spa_pod* params[1] = {qh_pw_video_formats(&builder, static_cast<int32_t>(config.fps))};
    // MAP_BUFFERS has PipeWire map the memory, which gives pictureRegion() its data pointer. A
    // negative result is the errno itself, so resultText() is used here instead of errno.
    const int res = pw_stream_connect(
        stream, PW_DIRECTION_INPUT, nodeId,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    if (res < 0) {
      pw_thread_loop_unlock(loop);
      throw CaptureError{CaptureError::Kind::other,
                         std::string("pw_stream_connect failed (") + resultText(res) + ")"};
    }
    pw_thread_loop_unlock(loop);
    if (pw_thread_loop_start(loop) < 0)
      throw CaptureError{CaptureError::Kind::other, "pw_thread_loop_start failed"};
  }

  // Works on any partly built state, and a second call finds nothing left to free. Must not run on
  // the loop's own thread, which it stops and waits for, nor with startMutex or handlersMutex
  // held, since a callback may be waiting for one of them.
  void teardown() {
    if (loop) {
      pw_thread_loop_lock(loop);
      disarmNoPictureTimer();
      // Children go before their parent: the stream and the registry are made on the core, so the
      // core is disconnected after them.
      if (stream) {
        // Disconnecting is local: it never waits for the server.
        (void)pw_stream_disconnect(stream);
        pw_stream_destroy(stream);
        stream = nullptr;
      }
      if (registry) {
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        registry = nullptr;
      }
      if (core) {
        (void)pw_core_disconnect(core);  // ends the connection; nothing to report at teardown
        core = nullptr;
      }
      pw_thread_loop_unlock(loop);
      // Comes after the unlock, because the loop's thread needs the lock to finish. Once it has
      // stopped no callback can run, so the context and then the loop can go.
      pw_thread_loop_stop(loop);
      if (context) pw_context_destroy(context);
      context = nullptr;
      pw_thread_loop_destroy(loop);
      loop = nullptr;
    }
    // Still open only when connect() failed before handing it to the context, or never ran.
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
};

PipeWireVideoStream::PipeWireVideoStream(std::shared_ptr<ScreenCastSession> session, int fd,
                                         uint32_t nodeId, const CaptureStreamConfig& config,
                                         Handlers handlers,
                                         std::chrono::milliseconds noPictureTimeout)
    : impl_(std::make_unique<Impl>(std::move(session), fd, nodeId, config, std::move(handlers),
                                   noPictureTimeout)) {}

// Also runs after an explicit stop(), which then finds the session and the loop already gone.
PipeWireVideoStream::~PipeWireVideoStream() { stop(2s); }

// Blocks until the stream runs, fails or the start timeout passes, and throws a CaptureError in
// the last two cases. The loop is torn down before the exception leaves.
void PipeWireVideoStream::start() {
  if (impl_->session) {
    // Set before connecting, so that a share ended during the start becomes the start error. The
    // handler holds a plain pointer to the Impl, which stop() accounts for by closing the session
    // first.
    impl_->session->setClosedHandler([impl = impl_.get()] {
      impl->reportStopped({CaptureError::Kind::stoppedByUser, "the desktop ended the screen cast"});
    });
  }
  try {
    impl_->connect();
  } catch (...) {
    impl_->teardown();
    throw;
  }
  std::unique_lock lock(impl_->startMutex);
  if (!impl_->started.wait_for(lock, kStartTimeout,
                               [&] { return impl_->streaming || impl_->startError; })) {
    // Released before the teardown, which waits for the loop's thread; a callback there may be
    // blocked on this mutex, and the two would wait for each other.
    lock.unlock();
    impl_->teardown();
    throw CaptureError{CaptureError::Kind::other, "the PipeWire stream did not start within 10 s"};
  }
  if (impl_->startError) {
    // The text is copied while startMutex is still held.
    CaptureError error{CaptureError::Kind::other, *impl_->startError};
    lock.unlock();
    impl_->teardown();
    throw error;
  }
}

// Takes over `fd`. A failed connection, a stream error and a timeout all give an empty result
// instead of an exception. The 16x16 picture size in the configuration only fills the scaler's
// parameter, as nothing is converted in this mode.
std::optional<PixelSize> PipeWireVideoStream::firstPictureSize(int fd, uint32_t nodeId,
                                                               std::chrono::milliseconds timeout) {
  Impl impl(nullptr, fd, nodeId, CaptureStreamConfig{{16, 16}, 30, false}, Handlers{}, timeout);
  impl.sizeOnly = true;
  std::optional<PixelSize> size;
  try {
    impl.connect();
    std::unique_lock lock(impl.startMutex);
    // The wait's result is not needed: after an error or a timeout `firstSize` is simply still
    // empty. The lock ends with the try block, before teardown() stops the loop's thread.
    impl.started.wait_for(lock, timeout, [&] { return impl.firstSize || impl.startError; });
    size = impl.firstSize;
  } catch (const CaptureError&) {
  }
  impl.teardown();
  return size;
}

void PipeWireVideoStream::update(const CaptureFilter&) {
  throw CaptureError{CaptureError::Kind::other,
                     "the screen-cast portal cannot switch what a running stream shows"};
}

// The time limit is ignored. Repeated calls are allowed, because the session is reset and
// teardown() clears what it frees.
void PipeWireVideoStream::stop(std::chrono::milliseconds) {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->handlersMutex);
    // Cleared before anything is closed, so that an UNCONNECTED state stirred up by the shutdown
    // is not reported as the user's doing. Taking the mutex also waits out a handler that is
    // running.
    impl_->active = false;
  }
  // Closing the session first waits out a Closed notice that is being delivered.
  if (impl_->session) impl_->session->close();
  // Returns only after the loop's thread has ended, so no PipeWire callback touches the Impl
  // afterwards.
  impl_->teardown();
  impl_->session.reset();
}

}  // namespace qh::portal
