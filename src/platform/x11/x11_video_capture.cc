#include "platform/x11/x11_video_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <set>

#include "base/dispatch.h"
#include "platform/proc/app_id.h"
#include "platform/swscale/picture_scaler.h"
#include "platform/x11/screen_mask.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_window_list.h"

namespace qh {

using x11::Reply;

namespace {

using namespace std::chrono_literals;

CaptureError otherError(std::string text) {
  return CaptureError{CaptureError::Kind::other, std::move(text)};
}

// Null for any other code, such as an extension's, whose number the server assigns at run time;
// describe() then prints the number alone.
const char* errorName(uint8_t code) {
  switch (code) {
    case XCB_WINDOW:
      return "BadWindow";
    case XCB_PIXMAP:
      return "BadPixmap";
    case XCB_MATCH:
      return "BadMatch";
    case XCB_DRAWABLE:
      return "BadDrawable";
    case XCB_ACCESS:
      return "BadAccess";
    case XCB_ALLOC:
      return "BadAlloc";
    case XCB_VALUE:
      return "BadValue";
    case XCB_ID_CHOICE:
      return "BadIDChoice";
    case XCB_IMPLEMENTATION:
      return "BadImplementation";
    default:
      return nullptr;
  }
}

// "X11 error 3 (BadWindow)".
std::string describe(const xcb_generic_error_t& error) {
  std::string text = "X11 error " + std::to_string(error.error_code);
  if (const char* name = errorName(error.error_code)) text += std::string(" (") + name + ")";
  return text;
}

std::string windowText(uint32_t id) {
  // The longest text, 0xffffffff, takes 11 bytes with its terminator.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", id);
  return buffer;
}

// Checks a request sent with the _checked variant; the error text, or nothing.
std::optional<std::string> check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  // This waits until the server has dealt with the request. Sending several requests first and
  // checking them afterwards lets them share one round trip, as attach() does.
  Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
  if (!error) return std::nullopt;
  return describe(*error);
}

bool extensionPresent(xcb_connection_t* c, xcb_extension_t* extension) {
  // XCB caches this data and owns it, so it is not wrapped in a Reply, which would free it.
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
  return data && data->present;
}

// Bits per pixel of a depth's images; 0 when the server has no format for it.
int bitsPerPixel(const xcb_setup_t* setup, uint8_t depth) {
  // The depth alone does not give the pixel size: depth 24 is commonly stored in 32 bits.
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data->bits_per_pixel;
  }
  return 0;
}

// The primary output's rectangle (else the first lit output's); the whole root when RandR has
// nothing to say.
std::vector<DisplayInfo> readDisplays(const x11::Connection& connection) {
  xcb_connection_t* c = connection.get();
  const xcb_window_t root = connection.root();
  // The fallback entry has 0 where a RandR entry has its output id.
  const DisplayInfo whole{0, 0, 0, connection.screen().width_in_pixels,
                          connection.screen().height_in_pixels};
  if (!extensionPresent(c, &xcb_randr_id)) return {whole};
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
  if (!version) return {whole};
  // Both requests are sent before either reply is awaited, and the output queries below are
  // batched in the same way, which saves round trips.
  auto primaryCookie = xcb_randr_get_output_primary(c, root);
  auto resourcesCookie = xcb_randr_get_screen_resources_current(c, root);
  Reply<xcb_randr_get_output_primary_reply_t> primary(
      xcb_randr_get_output_primary_reply(c, primaryCookie, nullptr));
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(c, resourcesCookie, nullptr));
  if (!resources) return {whole};
  const xcb_randr_output_t* outputs =
      xcb_randr_get_screen_resources_current_outputs(resources.get());
  const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
  std::vector<xcb_randr_get_output_info_cookie_t> infoCookies;
  infoCookies.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    infoCookies.push_back(xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp));
  }
  std::vector<DisplayInfo> displays;
  for (int i = 0; i < count; ++i) {
    Reply<xcb_randr_get_output_info_reply_t> info(
        xcb_randr_get_output_info_reply(c, infoCookies[i], nullptr));
    // An output without a CRTC shows nothing, even when a monitor is plugged in.
    if (!info || info->crtc == XCB_NONE || info->connection == XCB_RANDR_CONNECTION_DISCONNECTED) {
      continue;
    }
    Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
        c, xcb_randr_get_crtc_info(c, info->crtc, resources->config_timestamp), nullptr));
    if (!crtc || crtc->width == 0 || crtc->height == 0) continue;
    DisplayInfo display{outputs[i], crtc->x, crtc->y, crtc->width, crtc->height};
    // All lit outputs are returned; putting the primary one in front is what makes the first entry
    // the preferred one. Without a primary reply the server's order stands.
    if (primary && primary->output == outputs[i]) {
      displays.insert(displays.begin(), display);
    } else {
      displays.push_back(display);
    }
  }
  // Together with the early returns this means that callers get at least one entry.
  if (displays.empty()) displays.push_back(whole);
  return displays;
}

// One MIT-SHM segment the server writes images into.
class ShmSegment {
 public:
  // Throws CaptureError. The destructor does not run when a constructor throws, so each failure
  // path undoes what was set up before it.
  ShmSegment(xcb_connection_t* c, size_t bytes) : c_(c), bytes_(bytes) {
    id_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id_ < 0) throw otherError(std::string("shmget failed (") + std::strerror(errno) + ")");
    void* at = shmat(id_, nullptr, 0);
    // shmat's failure value is (void*)-1.
    if (at == reinterpret_cast<void*>(-1)) {  // NOLINT(performance-no-int-to-ptr)
      // Saved first, because shmctl() may overwrite errno before the message is built.
      const int error = errno;
      shmctl(id_, IPC_RMID, nullptr);
      throw otherError(std::string("shmat failed (") + std::strerror(error) + ")");
    }
    data_ = static_cast<uint8_t*>(at);
    seg_ = xcb_generate_id(c);
    // Checked, since a server on another machine cannot attach our segment. The error reaches
    // grab(), which then falls back to plain image requests.
    auto error = check(c, xcb_shm_attach_checked(c, seg_, static_cast<uint32_t>(id_), 0));
    // Marked for removal now that both sides are attached: it goes when the last detaches,
    // also when this process dies.
    shmctl(id_, IPC_RMID, nullptr);
    if (error) {
      // The segment is already marked for removal, so letting go of our mapping is enough to free
      // it.
      shmdt(data_);
      throw otherError("MIT-SHM attach failed: " + *error);
    }
  }
  ~ShmSegment() {
    // The server detaches by itself when the connection closes; a broken one needs nothing.
    if (!xcb_connection_has_error(c_)) xcb_shm_detach(c_, seg_);
    shmdt(data_);
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  size_t bytes() const { return bytes_; }
  uint32_t seg() const { return seg_; }
  // The last image the server wrote; ours to change until the next request.
  uint8_t* data() const { return data_; }

 private:
  xcb_connection_t* c_;
  size_t bytes_;
  int id_ = -1;
  uint32_t seg_ = 0;
  uint8_t* data_ = nullptr;
};

// The cursor as XFixes gives it: premultiplied ARGB.
struct CursorImage {
  // Rows of `width` pixels without padding; empty until readCursor() has succeeded once.
  std::vector<uint32_t> argb;
  // The hot spot (xhot, yhot) is the pixel of the image that sits on the pointer position.
  int32_t width = 0, height = 0, xhot = 0, yhot = 0;
};

// Draws the cursor with its top-left corner at (x, y) into BGRX pixels.
void drawCursor(const CursorImage& cursor, int32_t x, int32_t y, uint8_t* pixels, int32_t width,
                int32_t height, int32_t stride) {
  // The loop bounds clip the cursor to the picture: at x = -5 the first column drawn is column 5
  // of the image, which lands on picture column 0.
  for (int32_t row = std::max(0, -y); row < cursor.height && y + row < height; ++row) {
    uint8_t* line = pixels + static_cast<ptrdiff_t>(y + row) * stride;
    for (int32_t col = std::max(0, -x); col < cursor.width && x + col < width; ++col) {
      const uint32_t p = cursor.argb[static_cast<size_t>(row) * cursor.width + col];
      const uint32_t alpha = p >> 24;
      if (alpha == 0) continue;
      uint8_t* d = line + static_cast<ptrdiff_t>(x + col) * 4;
      const uint32_t keep = 255 - alpha;
      // The colour is already multiplied by alpha, so only the pixel underneath is weighted. With
      // alpha 128, a blue of 100 over 200 gives 100 + 200 * 127 / 255 = 199. A premultiplied
      // channel is at most alpha, which keeps the sum within 255.
      d[0] = static_cast<uint8_t>((p & 0xFF) + d[0] * keep / 255);
      d[1] = static_cast<uint8_t>(((p >> 8) & 0xFF) + d[1] * keep / 255);
      d[2] = static_cast<uint8_t>(((p >> 16) & 0xFF) + d[2] * keep / 255);
    }
  }
}

class X11CaptureStream final : public VideoCaptureStream {
 public:
  X11CaptureStream(std::string displayName, CaptureFilter filter, CaptureStreamConfig config,
                   Handlers handlers)
      : displayName_(std::move(displayName)),
        filter_(std::move(filter)),
        config_(config),
        handlers_(std::move(handlers)) {}

  ~X11CaptureStream() override {
    stop(5s);
    if (queue_) {
      // stop() may have given up waiting, but sync() waits its turn behind earlier work, so
      // nothing is released while a tick still uses it.
      queue_->sync([this] { release(); });
      queue_.reset();
    }
  }

  void start() override {
    // queue_ is set before the work is tried, so a start that failed counts as well; another
    // attempt needs a new stream.
    if (queue_) throw otherError("the stream was already started");
    queue_ = std::make_unique<SerialQueue>("qv.capture.x11");
    queue_->sync([this] {
      // attach() relies on the connection and extension flags that open() sets, and the timer
      // comes last so that the first tick finds a target.
      open();
      attach(filter_);
      // At least one picture a second, which also rules out a division by zero. 30 fps gives a
      // period of 33,333,333 ns.
      const int64_t fps = std::max<int64_t>(config_.fps, 1);
      timer_ = std::make_unique<RepeatingTimer>(
          *queue_, std::chrono::nanoseconds(1'000'000'000 / fps), 2ms, [this] { tick(); });
      timer_->start();
    });
  }

  void update(const CaptureFilter& filter) override {
    if (!queue_) throw otherError("the stream has not started");
    // Running on the queue keeps the switch apart from the ticks, so none of them sees a
    // half-changed target.
    queue_->sync([this, &filter] {
      if (dead_) throw otherError("the stream has stopped");
      // The old target goes first: attach() writes the same window, pixmap and damage fields
      // without freeing what they held.
      detach();
      attach(filter);
      filter_ = filter;
    });
  }

  void stop(std::chrono::milliseconds timeout) override {
    {
      // Taking the lock waits for a handler that is running; once the flag is set, none starts
      // again. A second call, or one after die() has reported, returns here.
      std::lock_guard lock(handlersLock_);
      if (handlersOff_) return;
      handlersOff_ = true;
    }
    if (!queue_) return;
    // The timer goes on the stream's thread; a server that does not answer leaves it waiting
    // there, and the destructor joins it later.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // The promise is shared with the posted work, which may run after the wait below has timed out
    // and this call has returned.
    queue_->post([this, done] {
      if (timer_) timer_->cancel();
      done->set_value();
    });
    future.wait_for(timeout);
  }

 private:
  // Stream thread.
  void open() {
    connection_ = x11::Connection::open(displayName_);
    if (!connection_) throw otherError("cannot open the X11 display");
    xcb_connection_t* c = connection_->get();
    // Each extension has to be told our version before its first request.
    if (extensionPresent(c, &xcb_shm_id)) {
      Reply<xcb_shm_query_version_reply_t> v(
          xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
      haveShm_ = v != nullptr;
    }
    if (extensionPresent(c, &xcb_composite_id)) {
      Reply<xcb_composite_query_version_reply_t> v(
          xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 2), nullptr));
      haveComposite_ = v && (v->major_version > 0 || v->minor_version >= 2);
    }
    if (extensionPresent(c, &xcb_xfixes_id)) {
      Reply<xcb_xfixes_query_version_reply_t> v(
          xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
      haveXFixes_ = v && v->major_version >= 2;
    }
    if (extensionPresent(c, &xcb_damage_id) && haveXFixes_) {
      Reply<xcb_damage_query_version_reply_t> v(
          xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
      haveDamage_ = v != nullptr;
      damageEvent_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    }
    if (haveXFixes_) {
      xfixesEvent_ =
          xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
      if (config_.showsCursor) {
        xcb_xfixes_select_cursor_input(c, connection_->root(),
                                       XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
      }
    }
    scaler_ = std::make_unique<PictureScaler>(config_.size, WhenPoolFull::skip);
  }

  // Stream thread. Points the grabs at the filter's window or display; throws CaptureError.
  void attach(const CaptureFilter& filter) {
    xcb_connection_t* c = connection_->get();
    const xcb_window_t root = connection_->root();
    if (filter.windowId) {
      const xcb_window_t window = *filter.windowId;
      if (!haveComposite_) throw otherError("the X server has no Composite extension");
      const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      // Events are selected before the size is read, so a resize that comes after the reading
      // arrives as an event instead of going unnoticed.
      auto selected = xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &mask);
      // Redirection makes the server keep the window's content in a pixmap of its own, which can
      // be read even where other windows cover it.
      auto redirected =
          xcb_composite_redirect_window_checked(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      auto geometryCookie = xcb_get_geometry(c, window);
      auto attributesCookie = xcb_get_window_attributes(c, window);
      auto selectError = check(c, selected);
      auto redirectError = check(c, redirected);
      Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
      Reply<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
      // Without an error from either checked request, a missing reply is put down to the window
      // having gone.
      if (selectError || redirectError || !geometry || !attributes) {
        // Whatever did succeed is undone by detach() on the half-set fields.
        window_ = window;
        redirected_ = !redirectError;
        detach();
        throw otherError("window " + windowText(window) + " cannot be captured: " +
                         (selectError     ? *selectError
                          : redirectError ? *redirectError
                                          : "it is gone"));
      }
      window_ = window;
      redirected_ = true;
      depth_ = geometry->depth;
      width_ = geometry->width;
      height_ = geometry->height;
      mapped_ = attributes->map_state != XCB_MAP_STATE_UNMAPPED;
      drawable_ = XCB_NONE;
      // The pixmap is named by the first grab, not here, because an unmapped window has none to
      // name.
      needPixmap_ = true;
    } else {
      window_ = XCB_NONE;
      depth_ = connection_->screen().root_depth;
      originX_ = filter.display.x;
      originY_ = filter.display.y;
      width_ = static_cast<int32_t>(filter.display.width);
      height_ = static_cast<int32_t>(filter.display.height);
      // The display is a part of the root window, picked out by originX_ and originY_ when
      // grabbing.
      drawable_ = root;
      mapped_ = true;
      if (!filter.excludedPids.empty()) {
        excluded_ = std::set<int32_t>(filter.excludedPids.begin(), filter.excludedPids.end());
        // Made only when there is something to exclude; tick() takes its presence as the sign to
        // mask.
        windowList_ = std::make_unique<X11WindowList>(displayName_);
      }
    }
    const int bpp = bitsPerPixel(xcb_get_setup(c), depth_);
    // drawCursor() and the converter address pixels as four bytes with blue first, which needs
    // 32-bit pixels stored low byte first.
    if (bpp != 32 || xcb_get_setup(c)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
      detach();
      throw otherError("unsupported pixel format (depth " + std::to_string(depth_) + ", " +
                       std::to_string(bpp) + " bits per pixel)");
    }
    if (haveDamage_) {
      damage_ = xcb_generate_id(c);
      // This level sends one notice when the damage stops being empty, not one for each drawing
      // operation, so readEvents() has to empty it to hear of more.
      auto error = check(c, xcb_damage_create_checked(c, damage_, window_ ? window_ : root,
                                                      XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
      if (error) {
        // No damage object exists under this id, so detach() must not try to destroy it.
        damage_ = XCB_NONE;
        detach();
        throw otherError("damage tracking failed: " + *error);
      }
    }
    // Makes the next tick grab the new target instead of repeating the old one's picture.
    changed_ = true;
  }

  // Stream thread. Lets go of the current window or display; errors are ignored, since the
  // window may be gone already.
  void detach() {
    // release() also comes here after an open() that never got a connection.
    if (!connection_) return;
    xcb_connection_t* c = connection_->get();
    if (damage_ != XCB_NONE) xcb_damage_destroy(c, damage_);
    damage_ = XCB_NONE;
    // A named pixmap outlives its window, so it is freed even when the window has been destroyed.
    if (pixmap_ != XCB_NONE) xcb_free_pixmap(c, pixmap_);
    pixmap_ = XCB_NONE;
    if (window_ != XCB_NONE && !windowGone_) {
      if (redirected_) {
        xcb_composite_unredirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      }
      // Stops further events from this window. Those already queued are told apart in readEvents()
      // by their window id.
      const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(c, window_, XCB_CW_EVENT_MASK, &none);
    }
    redirected_ = false;
    window_ = XCB_NONE;
    // Left set, it would make the next target look destroyed on its first tick.
    windowGone_ = false;
    drawable_ = XCB_NONE;
    windowList_.reset();
    excluded_.clear();
    // No reply is awaited here, so without the flush the requests could linger in XCB's output
    // buffer.
    xcb_flush(c);
  }

  // Stream thread.
  void release() {
    // The order matters: with the timer gone no tick finds released fields, and the connection
    // outlasts detach() and the shared segment, which both still send requests over it.
    if (timer_) timer_->cancel();
    timer_.reset();
    detach();
    shm_.reset();
    connection_.reset();
    last_ = {};
    scaler_.reset();
  }

  // Stream thread: the stream ended on its own.
  void die(const std::string& why) {
    // Keeps a second failure from being handled again; the same flag makes update() refuse.
    if (dead_) return;
    dead_ = true;
    if (timer_) timer_->cancel();
    std::lock_guard lock(handlersLock_);
    if (handlersOff_) return;
    // Set before the call, so no picture follows the notice. If stop() came first, the end goes
    // unreported.
    handlersOff_ = true;
    if (handlers_.stopped) handlers_.stopped(otherError(why));
  }

  void deliver(const VideoPicture& picture, FrameStatus status) {
    // Held during the call, so a slow handler holds up both the queue and a concurrent stop().
    std::lock_guard lock(handlersLock_);
    if (!handlersOff_ && handlers_.picture) handlers_.picture(picture, status);
  }

  // Stream thread: events since the last tick.
  void readEvents() {
    xcb_connection_t* c = connection_->get();
    bool damaged = false;
    while (auto* raw = xcb_poll_for_event(c)) {
      Reply<xcb_generic_event_t> event(raw);
      // The top bit only marks events that another client sent with SendEvent; masking it off
      // leaves the plain type.
      const uint8_t type = event->response_type & 0x7F;
      if (type == 0) continue;  // an error of an unchecked request: the grab reports its own
      if (haveDamage_ && type == damageEvent_) {
        damaged = true;
      } else if (haveXFixes_ && type == xfixesEvent_) {
        cursorStale_ = true;
      } else if (type == XCB_DESTROY_NOTIFY) {
        auto* e = reinterpret_cast<xcb_destroy_notify_event_t*>(event.get());
        if (window_ != XCB_NONE && e->window == window_) windowGone_ = true;
      } else if (type == XCB_CONFIGURE_NOTIFY) {
        auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event.get());
        // Moves arrive as configure events too, but only a new size matters here: a resized window
        // gets a new backing pixmap, and the one already named no longer follows it.
        if (window_ != XCB_NONE && e->window == window_ &&
            (e->width != width_ || e->height != height_)) {
          width_ = e->width;
          height_ = e->height;
          needPixmap_ = true;
          changed_ = true;
        }
      } else if (type == XCB_MAP_NOTIFY) {
        auto* e = reinterpret_cast<xcb_map_notify_event_t*>(event.get());
        if (window_ != XCB_NONE && e->window == window_) {
          mapped_ = true;
          needPixmap_ = true;  // a mapped window gets a new backing pixmap
          changed_ = true;
        }
      } else if (type == XCB_UNMAP_NOTIFY) {
        auto* e = reinterpret_cast<xcb_unmap_notify_event_t*>(event.get());
        // The pixmap and changed_ are left alone: tick() repeats the last picture until the window
        // is mapped again.
        if (window_ != XCB_NONE && e->window == window_) mapped_ = false;
      }
    }
    // The damage is emptied before tick() grabs. Drawing that falls between the two is reported
    // again, which costs an extra grab instead of a missed change.
    if (damaged) {
      changed_ = true;
      // Re-arms the notice: the next change after this point reports again.
      xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
    }
    if (!haveDamage_) changed_ = true;  // without Damage every picture counts as new
  }

  // Stream thread: one tick of the grab timer.
  void tick() {
    if (dead_ || !connection_) return;
    readEvents();
    if (connection_->broken()) return die("the X11 connection broke");
    if (windowGone_) return die("the window was destroyed");
    xcb_connection_t* c = connection_->get();

    // Where the cursor is (and, for a window, where the window is), in one round trip.
    std::optional<xcb_query_pointer_cookie_t> pointerCookie;
    std::optional<xcb_translate_coordinates_cookie_t> originCookie;
    if (config_.showsCursor && haveXFixes_) {
      pointerCookie = xcb_query_pointer(c, connection_->root());
    }
    if (window_ != XCB_NONE && pointerCookie) {
      originCookie = xcb_translate_coordinates(c, window_, connection_->root(), 0, 0);
    }
    if (originCookie) {
      Reply<xcb_translate_coordinates_reply_t> origin(
          xcb_translate_coordinates_reply(c, *originCookie, nullptr));
      if (origin) {
        originX_ = origin->dst_x;
        originY_ = origin->dst_y;
      }
    }
    if (pointerCookie) {
      Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, *pointerCookie, nullptr));
      if (pointer) {
        const int32_t px = pointer->root_x - originX_, py = pointer->root_y - originY_;
        if (px != pointerX_ || py != pointerY_ || cursorStale_) {
          // Only a cursor over the picture, before or after, changes it.
          auto inside = [&](int32_t x, int32_t y) {
            return x > -64 && y > -64 && x < width_ + 64 && y < height_ + 64;
          };
          if (inside(px, py) || inside(pointerX_, pointerY_)) changed_ = true;
          pointerX_ = px;
          pointerY_ = py;
        }
      }
    }

    if (!changed_ && !last_.empty()) {
      deliver(last_, FrameStatus::idle);
      return;
    }
    if (!mapped_ && !last_.empty()) {
      // An unmapped window has no picture to give; the last one stands.
      deliver(last_, FrameStatus::idle);
      return;
    }
    uint8_t* pixels = grab();
    if (connection_->broken()) return die("the X11 connection broke");
    if (!pixels) {
      if (!last_.empty()) deliver(last_, FrameStatus::idle);
      return;
    }
    changed_ = false;
    const int32_t stride = width_ * 4;
    if (windowList_) maskExcluded(pixels, stride);
    if (config_.showsCursor && haveXFixes_) {
      if (cursorStale_ || cursor_.argb.empty()) readCursor();
      if (!cursor_.argb.empty()) {
        drawCursor(cursor_, pointerX_ - cursor_.xhot, pointerY_ - cursor_.yhot, pixels, width_,
                   height_, stride);
      }
    }
    VideoPicture picture =
        scaler_->convert(pixels, width_, height_, stride, PackedPixelFormat::bgrx);
    if (picture.empty()) {
      // Every buffer is still on its way to the encoder: this picture is skipped, and the next
      // tick grabs again.
      changed_ = true;
      return;
    }
    last_ = picture;
    deliver(picture, FrameStatus::complete);
  }

  // Stream thread. The current picture's BGRX pixels (width_ x height_, rows of width_ x 4
  // bytes), in memory this object owns until the next grab; null when there is none now.
  uint8_t* grab() {
    xcb_connection_t* c = connection_->get();
    if (width_ <= 0 || height_ <= 0) return nullptr;
    if (window_ != XCB_NONE && needPixmap_) {
      if (pixmap_ != XCB_NONE) xcb_free_pixmap(c, pixmap_);
      pixmap_ = xcb_generate_id(c);
      if (check(c, xcb_composite_name_window_pixmap_checked(c, window_, pixmap_))) {
        // Not viewable (unmapped meanwhile): nothing to name until it is mapped again.
        pixmap_ = XCB_NONE;
        // needPixmap_ stays set, so the next grab names a pixmap before it reads drawable_.
        return nullptr;
      }
      needPixmap_ = false;
      drawable_ = pixmap_;
    }
    // A pixmap is read from its own corner, the root from the display's corner.
    const auto x = static_cast<int16_t>(window_ != XCB_NONE ? 0 : originX_);
    const auto y = static_cast<int16_t>(window_ != XCB_NONE ? 0 : originY_);
    // Four bytes a pixel without row padding: 1920x1080 takes 8,294,400 bytes.
    const size_t bytes = static_cast<size_t>(width_) * height_ * 4;
    if (haveShm_) {
      // The segment only grows, so a window that shrinks keeps the one it has. The old segment is
      // let go before a larger one is made, so that the two do not exist side by side.
      if (!shm_ || shm_->bytes() < bytes) {
        shm_.reset();
        try {
          shm_ = std::make_unique<ShmSegment>(c, bytes);
        } catch (const CaptureError&) {
          // Nothing sets this flag again, so the stream stays with plain requests from here on.
          haveShm_ = false;  // a server that cannot share memory with us: plain requests
        }
      }
    }
    if (haveShm_) {
      xcb_generic_error_t* rawError = nullptr;
      Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
          c,
          xcb_shm_get_image(c, drawable_, x, y, static_cast<uint16_t>(width_),
                            static_cast<uint16_t>(height_), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                            shm_->seg(), 0),
          &rawError));
      // Owned only so that it is freed; the missing reply is enough to tell that the grab failed.
      Reply<xcb_generic_error_t> error(rawError);
      if (!reply) {
        // The pixmap may no longer match the window, for example after a resize whose event has
        // yet to be read, so a fresh one is named next time. The root has no such pixmap.
        needPixmap_ = window_ != XCB_NONE;
        return nullptr;
      }
      // The server wrote it before it answered and writes again only when asked: the cursor
      // and the mask are drawn straight into the segment.
      return shm_->data();
    }
    xcb_generic_error_t* rawError = nullptr;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable_, x, y, static_cast<uint16_t>(width_),
                      static_cast<uint16_t>(height_), ~0u),
        &rawError));
    Reply<xcb_generic_error_t> error(rawError);
    // The copy below takes exactly `bytes` bytes, so a shorter reply has to be refused.
    if (!reply || static_cast<size_t>(xcb_get_image_data_length(reply.get())) < bytes) {
      needPixmap_ = window_ != XCB_NONE;
      return nullptr;
    }
    // The reply is freed on return, so its pixels move to a buffer that lasts until the next grab.
    copy_.assign(xcb_get_image_data(reply.get()), xcb_get_image_data(reply.get()) + bytes);
    return copy_.data();
  }

  // Stream thread. Blacks out the visible parts of the excluded applications' windows.
  void maskExcluded(uint8_t* pixels, int32_t stride) {
    auto windows = windowList_->windows();
    if (!windows) return;
    // The clip is the captured area in root coordinates, the same ones the window rectangles use.
    const auto areas = x11::maskedAreas(
        *windows, [&](const WindowInfo& w) { return excluded_.count(w.ownerPid) > 0; },
        {originX_, originY_, width_, height_});
    for (const x11::MaskRect& r : areas) {
      for (int32_t row = 0; row < r.height; ++row) {
        // The areas lie inside the clip, so these offsets stay within the picture. With an origin
        // of 1920, an area at x = 2000 starts 80 pixels, or 320 bytes, into the row.
        uint8_t* line = pixels + static_cast<ptrdiff_t>(r.y - originY_ + row) * stride +
                        static_cast<ptrdiff_t>(r.x - originX_) * 4;
        std::memset(line, 0, static_cast<size_t>(r.width) * 4);
      }
    }
  }

  // Stream thread.
  void readCursor() {
    xcb_connection_t* c = connection_->get();
    Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    // Cleared whatever the outcome. After a failed read the old image serves until the next cursor
    // event; if there is none yet, tick() asks again.
    cursorStale_ = false;
    if (!reply) return;
    const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    const size_t count = static_cast<size_t>(reply->width) * reply->height;
    // The copy needs width x height pixels, so a reply with fewer leaves the old image in place.
    if (static_cast<size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(reply.get())) < count) {
      return;
    }
    cursor_.argb.assign(argb, argb + count);
    cursor_.width = reply->width;
    cursor_.height = reply->height;
    cursor_.xhot = reply->xhot;
    cursor_.yhot = reply->yhot;
  }

  const std::string displayName_;
  CaptureFilter filter_;  // the caller's thread, under update()'s sync
  const CaptureStreamConfig config_;
  const Handlers handlers_;

  std::mutex handlersLock_;   // held while a handler runs
  bool handlersOff_ = false;  // guarded by handlersLock_

  // Stream thread only.
  std::unique_ptr<x11::Connection> connection_;
  bool haveShm_ = false, haveComposite_ = false, haveDamage_ = false, haveXFixes_ = false;
  uint8_t damageEvent_ = 0, xfixesEvent_ = 0;
  xcb_window_t window_ = XCB_NONE;  // none for the screen
  bool redirected_ = false;
  bool windowGone_ = false;
  bool mapped_ = true;
  xcb_pixmap_t pixmap_ = XCB_NONE;
  bool needPixmap_ = false;
  xcb_drawable_t drawable_ = XCB_NONE;  // what the grabs read: the window's pixmap, or the root
  xcb_damage_damage_t damage_ = XCB_NONE;
  uint8_t depth_ = 24;
  int32_t originX_ = 0, originY_ = 0;  // the picture's top-left corner on the root window
  int32_t width_ = 0, height_ = 0;
  bool changed_ = true;
  bool dead_ = false;
  std::unique_ptr<ShmSegment> shm_;
  std::vector<uint8_t> copy_;
  std::unique_ptr<PictureScaler> scaler_;
  VideoPicture last_;
  CursorImage cursor_;
  bool cursorStale_ = true;
  // Far outside any picture, so the starting position never counts as a cursor leaving it. Half of
  // INT32_MIN leaves room to subtract the hot spot and to negate the result in drawCursor().
  int32_t pointerX_ = INT32_MIN / 2, pointerY_ = INT32_MIN / 2;
  std::set<int32_t> excluded_;
  std::unique_ptr<X11WindowList> windowList_;

  // Last: stopped (and joined) before the fields its work uses.
  std::unique_ptr<RepeatingTimer> timer_;
  std::unique_ptr<SerialQueue> queue_;
};

class X11CaptureService final : public VideoCaptureService {
 public:
  explicit X11CaptureService(std::string displayName)
      : displayName_(std::move(displayName)), windowList_(displayName_) {}

  // Each tick of a stream's grab timer offers a picture, `idle` when nothing changed.
  bool offersEverySlot() const override { return true; }

  std::optional<std::string> missingPermission() override {
    std::lock_guard lock(lock_);
    if (!connect()) return std::string("no X11 display to capture");
    return std::nullopt;
  }

  CaptureContent content() override {
    std::lock_guard lock(lock_);
    if (!connect()) throw otherError("cannot open the X11 display");
    auto windows = windowList_.windows();
    if (!windows) throw otherError("cannot list the X11 windows");
    CaptureContent content;
    // A set, so an application with several windows is listed once.
    std::set<int32_t> owners;
    for (WindowInfo& w : *windows) {
      if (!w.onScreen || w.layer == WindowLayer::desktop) continue;
      // A window without a known owner is still listed, but adds no application. The pid is read
      // before the next line moves the window away.
      if (w.ownerPid > 0) owners.insert(w.ownerPid);
      content.windows.push_back(std::move(w));
    }
    content.displays = readDisplays(*connection_);
    for (int32_t pid : owners) content.applications.push_back({pid, AppId::forPid(pid)});
    return content;
  }

  bool isOnScreen(uint32_t windowId) override {
    std::lock_guard lock(lock_);
    if (!connect()) return false;
    xcb_connection_t* c = connection_->get();
    auto attributesCookie = xcb_get_window_attributes(c, windowId);
    // The length is counted in 32-bit units, so up to 64 states are read.
    auto stateCookie = xcb_get_property(c, 0, windowId, stateAtom_, XCB_ATOM_ATOM, 0, 64);
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
    Reply<xcb_get_property_reply_t> state(xcb_get_property_reply(c, stateCookie, nullptr));
    // Viewable means that the window and all its ancestors are mapped.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return false;
    if (state && state->format == 32) {
      const auto* atoms = static_cast<const uint32_t*>(xcb_get_property_value(state.get()));
      // The length comes in bytes: 8 bytes are two atoms.
      const int n = xcb_get_property_value_length(state.get()) / 4;
      // Window managers may keep a minimised window mapped and only mark it hidden, so the map
      // state alone does not settle it. A window without the property counts as shown.
      if (std::find(atoms, atoms + n, hiddenAtom_) != atoms + n) return false;
    }
    return true;
  }

  std::unique_ptr<VideoCaptureStream> makeStream(const CaptureFilter& filter,
                                                 const CaptureStreamConfig& config,
                                                 VideoCaptureStream::Handlers handlers) override {
    // fitInside() finds no rectangle in a target below 2x2, so such a stream could never produce a
    // picture.
    if (config.size.width < 2 || config.size.height < 2) {
      throw otherError("invalid picture size " + config.size.description());
    }
    // Nothing is opened yet; a window or display that cannot be captured shows when start() runs.
    return std::make_unique<X11CaptureStream>(displayName_, filter, config, std::move(handlers));
  }

 private:
  // Under lock_.
  bool connect() {
    if (connection_) {
      // A server that went away shows only on the next request: ask it something small.
      xcb_connection_t* c = connection_->get();
      Reply<xcb_get_input_focus_reply_t> alive(
          xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      if (alive && !connection_->broken()) return true;
      connection_.reset();
    }
    connection_ = x11::Connection::open(displayName_);
    if (!connection_) return false;
    // Atom numbers belong to one server run, so they are looked up again after every reconnection.
    const auto atoms = connection_->internAtoms({"_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"});
    stateAtom_ = atoms[0];
    hiddenAtom_ = atoms[1];
    return true;
  }

  const std::string displayName_;
  std::mutex lock_;  // one caller at a time: the set-up task, the video queue, a search
  X11WindowList windowList_;
  std::unique_ptr<x11::Connection> connection_;
  xcb_atom_t stateAtom_ = XCB_ATOM_NONE, hiddenAtom_ = XCB_ATOM_NONE;
};

}  // namespace

std::unique_ptr<VideoCaptureService> makeX11CaptureService(std::string displayName) {
  return std::make_unique<X11CaptureService>(std::move(displayName));
}

}  // namespace qh
