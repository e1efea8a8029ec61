// qh_x_paint: a small X client of its own process, for video tests. It keeps top-level windows
// painted in known colours and takes one command a line on standard input; each command is
// answered with one line on standard output once the server has processed it ("ok ..." or
// "error ...").
//
//   window NAME X Y WIDTH HEIGHT RRGGBB   create and map a window (answer: ok <window id>)
//   color NAME RRGGBB                     paint it in another colour
//   animate NAME on|off                   repaint a moving pattern at about 30 pictures a second
//   map NAME | unmap NAME | raise NAME | destroy NAME
//   move NAME X Y
//   sync                                  answer once everything before it was processed
//   quit
//
// Every window carries _NET_WM_PID of this process and _NET_WM_NAME = NAME; the root's
// _NET_CLIENT_LIST_STACKING is left to the tests (no window manager runs in them).
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Window {
  xcb_window_t id = 0;
  xcb_gcontext_t gc = 0;
  uint16_t width = 0, height = 0;
  uint32_t rgb = 0;
  bool animate = false;
};

xcb_connection_t* c = nullptr;
xcb_screen_t* screen = nullptr;
std::map<std::string, Window> windows;
uint32_t frame = 0;
std::vector<uint32_t> pattern;

xcb_atom_t atom(const char* name) {
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return a;
}

void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

void paintSolid(const Window& w) {
  const uint32_t values[] = {w.rgb};
  xcb_change_gc(c, w.gc, XCB_GC_FOREGROUND, values);
  xcb_rectangle_t all{0, 0, w.width, w.height};
  xcb_poly_fill_rectangle(c, w.id, w.gc, 1, &all);
}

// A pattern that changes everywhere in every picture: diagonal colour bands that move.
void paintPattern(const Window& w) {
  const size_t n = static_cast<size_t>(w.width) * w.height;
  pattern.resize(n);
  for (uint32_t y = 0; y < w.height; ++y) {
    for (uint32_t x = 0; x < w.width; ++x) {
      const uint32_t v = x + y + frame * 8;
      const uint32_t r = (v * 3) & 0xFF, g = (x ^ (y + frame * 5)) & 0xFF,
                     b = (y * 2 + frame) & 0xFF;
      pattern[static_cast<size_t>(y) * w.width + x] = (r << 16) | (g << 8) | b;
    }
  }
  // Requests stay far below the core protocol's size limit.
  const uint32_t rowsPerRequest = std::max<uint32_t>(1, 65536 / w.width);
  for (uint32_t y = 0; y < w.height; y += rowsPerRequest) {
    const uint32_t rows = std::min<uint32_t>(rowsPerRequest, w.height - y);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w.id, w.gc, w.width, static_cast<uint16_t>(rows), 0,
                  static_cast<int16_t>(y), 0, screen->root_depth, rows * w.width * 4,
                  reinterpret_cast<const uint8_t*>(&pattern[static_cast<size_t>(y) * w.width]));
  }
}

void paint(const Window& w) {
  if (w.animate) {
    paintPattern(w);
  } else {
    paintSolid(w);
  }
}

void answer(const std::string& text) {
  std::cout << text << std::endl;  // flushed: the test waits for it
}

bool command(const std::string& line) {
  std::istringstream in(line);
  std::string verb, name;
  in >> verb >> name;
  if (verb == "quit") return false;
  if (verb == "sync") {
    sync();
    answer("ok");
    return true;
  }
  if (verb == "window") {
    int x, y, width, height;
    std::string colour;
    in >> x >> y >> width >> height >> colour;
    if (!in || windows.count(name)) {
      answer("error bad window command");
      return true;
    }
    Window w;
    w.id = xcb_generate_id(c);
    w.width = static_cast<uint16_t>(width);
    w.height = static_cast<uint16_t>(height);
    w.rgb = static_cast<uint32_t>(std::stoul(colour, nullptr, 16));
    const uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w.id, screen->root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), w.width, w.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const uint32_t pid = static_cast<uint32_t>(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w.id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                        1, &pid);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w.id, atom("_NET_WM_NAME"), atom("UTF8_STRING"),
                        8, static_cast<uint32_t>(name.size()), name.data());
    w.gc = xcb_generate_id(c);
    xcb_create_gc(c, w.gc, w.id, 0, nullptr);
    xcb_map_window(c, w.id);
    windows[name] = w;
    paint(w);
    sync();
    answer("ok " + std::to_string(w.id));
    return true;
  }
  auto it = windows.find(name);
  if (it == windows.end()) {
    answer("error no window " + name);
    return true;
  }
  Window& w = it->second;
  if (verb == "color") {
    std::string colour;
    in >> colour;
    w.rgb = static_cast<uint32_t>(std::stoul(colour, nullptr, 16));
    w.animate = false;
    paint(w);
  } else if (verb == "animate") {
    std::string on;
    in >> on;
    w.animate = on == "on";
    paint(w);
  } else if (verb == "map") {
    xcb_map_window(c, w.id);
    paint(w);
  } else if (verb == "unmap") {
    xcb_unmap_window(c, w.id);
  } else if (verb == "raise") {
    const uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c, w.id, XCB_CONFIG_WINDOW_STACK_MODE, above);
  } else if (verb == "move") {
    int32_t xy[2];
    in >> xy[0] >> xy[1];
    const uint32_t values[] = {static_cast<uint32_t>(xy[0]), static_cast<uint32_t>(xy[1])};
    xcb_configure_window(c, w.id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  } else if (verb == "destroy") {
    xcb_free_gc(c, w.gc);
    xcb_destroy_window(c, w.id);
    windows.erase(it);
  } else {
    answer("error unknown command " + verb);
    return true;
  }
  sync();
  answer("ok");
  return true;
}

}  // namespace

int main() {
  int screenNumber = 0;
  c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "qh_x_paint: cannot open the display\n");
    return 1;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  screen = it.data;
  answer("ready " + std::to_string(getpid()));

  std::string pending;
  auto nextFrame = std::chrono::steady_clock::now();
  for (;;) {
    bool animating = false;
    for (auto& [name, w] : windows) animating = animating || w.animate;
    int timeout = -1;
    if (animating) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          nextFrame - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0) continue;
    while (auto* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7F) == XCB_EXPOSE) {
        auto* e = reinterpret_cast<xcb_expose_event_t*>(event);
        for (auto& [name, w] : windows) {
          if (w.id == e->window && e->count == 0) paint(w);
        }
      }
      std::free(event);
    }
    if (xcb_connection_has_error(c)) return 1;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buffer[4096];
      const ssize_t n = read(0, buffer, sizeof buffer);
      if (n <= 0) return 0;
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!command(line)) return 0;
      }
    }
    if (animating && std::chrono::steady_clock::now() >= nextFrame) {
      ++frame;
      for (auto& [name, w] : windows) {
        if (w.animate) paint(w);
      }
      xcb_flush(c);
      nextFrame += std::chrono::milliseconds(33);
      if (nextFrame < std::chrono::steady_clock::now())
        nextFrame = std::chrono::steady_clock::now();
    }
    xcb_flush(c);
  }
}
