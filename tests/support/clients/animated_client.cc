// A small desktop client for the capture tests: one window whose picture changes every frame
// (or never, with --still), on Wayland (xdg-shell with shared-memory buffers) or on X11.
//
//   qh_animated_client wayland|x11 [--still] [--fps N] [--size WxH] [--title TEXT]
//
// Prints "ready" on standard output once the first picture is on its way to the compositor,
// then draws until it is killed or the display goes away.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "xdg-shell-client-protocol.h"

namespace {

struct Options {
  bool wayland = true;
  bool still = false;
  int fps = 30;
  int width = 640;
  int height = 360;
  std::string title = "animated";
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "qh_animated_client: %s\n", what.c_str());
  std::exit(1);
}

// Standard output to a pipe is buffered in full, so without the flush a waiting test would not see
// the word.
void announceReady() {
  std::printf("ready\n");
  std::fflush(stdout);
}

// A bar that moves across a two-tone background: every frame differs from the one before.
void drawFrame(uint32_t* pixels, int width, int height, int stridePixels, uint64_t frame) {
  const int barWidth = width / 8;
  // The bar moves 7 pixels a frame and starts over at the left: at width 640, frame 100 puts it at
  // 700 % 640 = 60. At the right edge it is cut off, not wrapped.
  const int barX = static_cast<int>((frame * 7) % static_cast<uint64_t>(width));
  for (int y = 0; y < height; ++y) {
    uint32_t* row = pixels + static_cast<ptrdiff_t>(y) * stridePixels;
    const uint32_t background = y < height / 2 ? 0xff3070c0u : 0xffc07030u;
    for (int x = 0; x < width; ++x) {
      const bool inBar = x >= barX && x < barX + barWidth;
      row[x] = inBar ? 0xfff0f0f0u : background;
    }
  }
}

// --- Wayland ---------------------------------------------------------------------------------

struct Buffer {
  wl_buffer* buffer = nullptr;
  uint32_t* pixels = nullptr;
  // Set at commit and cleared by onBufferRelease. While it is set the compositor may be reading
  // the pixels, so they must not be drawn over.
  bool busy = false;
};

// State shared by runWayland and the listeners, which get it as their data pointer;
// onBufferRelease gets its Buffer instead. The listeners run inside the roundtrip and dispatch
// calls of runWayland, on the same thread, so no lock is needed.
struct WaylandClient {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wmBase = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xdgSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  bool configured = false;
  bool closed = false;
  Buffer buffers[3];
};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  auto* c = static_cast<WaylandClient*>(data);
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    c->compositor =
        static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 1));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    c->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    // Binding above the version the compositor offers is a protocol error, so the lower of that
    // and 2 is taken.
    c->wmBase = static_cast<xdg_wm_base*>(
        wl_registry_bind(registry, name, &xdg_wm_base_interface, version < 2 ? version : 2));
  }
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

void onPing(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBaseListener = {onPing};

// The acknowledgement has to reach the compositor before the first buffer is committed; configured
// then lets runWayland leave its waiting loop.
void onSurfaceConfigure(void* data, xdg_surface* surface, uint32_t serial) {
  xdg_surface_ack_configure(surface, serial);
  static_cast<WaylandClient*>(data)->configured = true;
}
const xdg_surface_listener kSurfaceListener = {onSurfaceConfigure};

// The suggested size is ignored, as the buffers have one fixed size.
void onToplevelConfigure(void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {}
void onToplevelClose(void* data, xdg_toplevel*) {
  static_cast<WaylandClient*>(data)->closed = true;
}
// Bound at version 2 at most: the later events never come.
const xdg_toplevel_listener kToplevelListener = {onToplevelConfigure, onToplevelClose, nullptr,
                                                 nullptr};

void onBufferRelease(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }
const wl_buffer_listener kBufferListener = {onBufferRelease};

int runWayland(const Options& o) {
  WaylandClient c;
  c.display = wl_display_connect(nullptr);
  if (!c.display) die("cannot connect to the Wayland display");
  wl_registry* registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(registry, &kRegistryListener, &c);
  // The globals are announced during this roundtrip, so onGlobal has filled the three pointers,
  // where offered, by the time it returns.
  wl_display_roundtrip(c.display);
  if (!c.compositor || !c.shm || !c.wmBase) die("the compositor lacks wl_shm or xdg_wm_base");
  xdg_wm_base_add_listener(c.wmBase, &kWmBaseListener, &c);

  const int stride = o.width * 4;
  const size_t bufferBytes = static_cast<size_t>(stride) * static_cast<size_t>(o.height);
  // Three buffers share one pool: 640x360 takes 2560 * 360 = 921600 bytes each and 2764800 in all.
  // At the 8192x8192 limit it is 805306368, which still fits the int32_t arguments below.
  const size_t poolBytes = bufferBytes * 3;
  int fd = memfd_create("qh-animated-client", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(poolBytes)) != 0) die("memfd failed");
  // MAP_SHARED makes the drawing visible to the compositor, which maps the same file from the
  // descriptor passed with the pool.
  void* map = mmap(nullptr, poolBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) die("mmap failed");
  wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, static_cast<int32_t>(poolBytes));
  for (int i = 0; i < 3; ++i) {
    Buffer& b = c.buffers[i];
    b.buffer = wl_shm_pool_create_buffer(pool, static_cast<int32_t>(bufferBytes) * i, o.width,
                                         o.height, stride, WL_SHM_FORMAT_XRGB8888);
    b.pixels = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(map) + bufferBytes * i);
    wl_buffer_add_listener(b.buffer, &kBufferListener, &b);
  }

  c.surface = wl_compositor_create_surface(c.compositor);
  c.xdgSurface = xdg_wm_base_get_xdg_surface(c.wmBase, c.surface);
  xdg_surface_add_listener(c.xdgSurface, &kSurfaceListener, &c);
  c.toplevel = xdg_surface_get_toplevel(c.xdgSurface);
  xdg_toplevel_add_listener(c.toplevel, &kToplevelListener, &c);
  xdg_toplevel_set_title(c.toplevel, o.title.c_str());
  xdg_toplevel_set_app_id(c.toplevel, "qh.animated-client");
  // xdg-shell wants a first commit without a buffer; the compositor answers it with the configure
  // event awaited below. Attaching a buffer earlier is a protocol error.
  wl_surface_commit(c.surface);
  while (!c.configured) {
    if (wl_display_dispatch(c.display) < 0) die("the Wayland connection broke");
  }

  const auto period = std::chrono::microseconds(1'000'000 / (o.fps > 0 ? o.fps : 30));
  auto next = std::chrono::steady_clock::now();
  uint64_t frame = 0;
  bool announced = false;
  while (!c.closed) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next && (!o.still || frame == 0)) {
      // Takes the first free buffer. If all three are busy nothing is drawn and frame does not
      // advance, but the tick is used up.
      for (Buffer& b : c.buffers) {
        if (b.busy) continue;
        drawFrame(b.pixels, o.width, o.height, o.width, frame);
        wl_surface_attach(c.surface, b.buffer, 0, 0);
        wl_surface_damage(c.surface, 0, 0, o.width, o.height);
        wl_surface_commit(c.surface);
        b.busy = true;
        ++frame;
        break;
      }
      next += period;
      // After a long delay the schedule starts afresh from now, instead of catching up with a
      // burst of frames.
      if (next < now) next = now + period;
    }
    // Requests wait in a client-side buffer; without the flush the poll below could sleep on a
    // frame that was not sent.
    if (wl_display_flush(c.display) < 0) break;
    if (!announced && frame > 0) {
      // Returns once the compositor has handled the commit, so that ready is not printed too
      // early.
      wl_display_roundtrip(c.display);
      announceReady();
      announced = true;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next - std::chrono::steady_clock::now());
    pollfd p{wl_display_get_fd(c.display), POLLIN, 0};
    // In still mode next soon falls into the past after the first picture, and a timeout taken
    // from it would be 0 and make the loop spin; 1000 ms is used instead.
    const int timeout =
        o.still && frame > 0 ? 1000 : static_cast<int>(std::max<int64_t>(0, wait.count()));
    if (poll(&p, 1, timeout) > 0) {
      if (wl_display_dispatch(c.display) < 0) break;
    } else if (wl_display_dispatch_pending(c.display) < 0) {
      break;
    }
  }
  wl_display_disconnect(c.display);
  return 0;
}

// --- X11 -------------------------------------------------------------------------------------

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  // Waits for the server's reply. The 0 asks for the atom to be created if it does not exist, and
  // the reply is heap memory that has to be freed here.
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  if (!reply) die(std::string("cannot intern ") + name);
  xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

int runX11(const Options& o) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // xcb_connect does not return null on failure; the error has to be asked for.
  if (xcb_connection_has_error(c)) die("cannot open the X11 display");
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  // Values go in the order of the mask bits, low to high: the background pixel, then the event
  // mask.
  const uint32_t values[] = {0x203040, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                    static_cast<uint16_t>(o.width), static_cast<uint16_t>(o.height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, intern(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL,
                      32, 1, &pid);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, intern(c, "_NET_WM_NAME"),
                      intern(c, "UTF8_STRING"), 8, static_cast<uint32_t>(o.title.size()),
                      o.title.data());
  xcb_map_window(c, window);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window, 0, nullptr);

  const auto period = std::chrono::microseconds(1'000'000 / (o.fps > 0 ? o.fps : 30));
  uint64_t frame = 0;
  bool announced = false;
  for (;;) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
    // Polling returns null both for no event and for a lost connection, so this check is what ends
    // the loop.
    if (xcb_connection_has_error(c)) break;
    if (!o.still || frame == 0) {
      const int barWidth = o.width / 8;
      const int barX = static_cast<int>((frame * 7) % static_cast<uint64_t>(o.width));
      const uint32_t background[] = {0xc07030};
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, background);
      const xcb_rectangle_t all{0, 0, static_cast<uint16_t>(o.width),
                                static_cast<uint16_t>(o.height)};
      xcb_poly_fill_rectangle(c, window, gc, 1, &all);
      const uint32_t bar[] = {0xf0f0f0};
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, bar);
      const xcb_rectangle_t moving{static_cast<int16_t>(barX), 0, static_cast<uint16_t>(barWidth),
                                   static_cast<uint16_t>(o.height)};
      xcb_poly_fill_rectangle(c, window, gc, 1, &moving);
      ++frame;
    }
    xcb_flush(c);
    if (!announced) {
      // A request with a reply, used as a roundtrip: when it arrives the server has handled the
      // drawing sent before it. The reply itself is not needed.
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      announceReady();
      announced = true;
    }
    // The still client wakes about five times a second, just to empty the event queue and notice a
    // closed connection.
    std::this_thread::sleep_for(o.still ? std::chrono::microseconds(200'000) : period);
  }
  xcb_disconnect(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) die("usage: qh_animated_client wayland|x11 [--still] [--fps N] [--size WxH]");
  const std::string mode = argv[1];
  if (mode != "wayland" && mode != "x11") die("the first argument is wayland or x11");
  o.wayland = mode == "wayland";
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--still") {
      o.still = true;
    } else if (a == "--fps" && i + 1 < argc) {
      // atoi gives 0 for text that is no number, and both run functions take 0 or less as 30.
      o.fps = std::atoi(argv[++i]);
    } else if (a == "--size" && i + 1 < argc) {
      // The lower bound of 16 leaves a bar of at least 2 pixels; the upper one keeps sizes and bar
      // positions within X11's 16-bit fields.
      if (std::sscanf(argv[++i], "%dx%d", &o.width, &o.height) != 2 || o.width < 16 ||
          o.height < 16 || o.width > 8192 || o.height > 8192) {
        die("--size takes WxH");
      }
    } else if (a == "--title" && i + 1 < argc) {
      o.title = argv[++i];
    } else {
      die("unknown argument " + a);
    }
  }
  return o.wayland ? runWayland(o) : runX11(o);
}
