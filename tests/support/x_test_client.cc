/*
 * Acts as an X client inside the test process, creating windows and setting the properties that
 * tests want to see on them or on the root. XCB only queues requests, so the calls that change
 * something end in sync(), and other connections can see the result once they return. Atoms are
 * looked up with a round trip each time, not cached.
 */
#include "tests/support/x_test_client.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <stdexcept>

namespace qh::test {

XTestClient::XTestClient(const std::string& display) {
  int screenNumber = 0;
  connection_ = xcb_connect(display.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection_)) {
    // xcb_connect returns an object even when it fails, and the destructor does not run after a
    // throwing constructor, so it is released here.
    xcb_disconnect(connection_);
    throw std::runtime_error("cannot open display " + display);
  }
  root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

XTestClient::~XTestClient() { xcb_disconnect(connection_); }

uint32_t XTestClient::atom(const std::string& name) {
  auto* reply = xcb_intern_atom_reply(
      connection_,
      xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  if (!reply) throw std::runtime_error("intern " + name + " failed");
  uint32_t value = reply->atom;
  std::free(reply);
  return value;
}

// The server handles one connection's requests in order, so a reply to this query means the
// earlier ones were processed. Only a broken connection throws; a protocol error from a single
// request, such as a bad window id, does not.
void XTestClient::sync() {
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  if (xcb_connection_has_error(connection_)) throw std::runtime_error("X connection broke");
}

uint32_t XTestClient::createWindow(const TestWindowSpec& desc) {
  const xcb_window_t window = xcb_generate_id(connection_);
  // Values in the order of their mask bits.
  std::vector<uint32_t> values;
  uint32_t mask = XCB_CW_OVERRIDE_REDIRECT;
  // The background bit is lower than the override-redirect bit, so its value must be pushed first:
  // background 0xFF0000 with override-redirect set gives the values {0xFF0000, 1}.
  if (desc.background) {
    mask |= XCB_CW_BACK_PIXEL;  // a TrueColor pixel of a 24-bit screen is 0xRRGGBB
    values.push_back(*desc.background);
  }
  values.push_back(desc.overrideRedirect ? 1u : 0u);
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, desc.x, desc.y, desc.width,
                    desc.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, mask,
                    values.data());
  if (desc.pid) {
    const uint32_t pid = static_cast<uint32_t>(*desc.pid);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"),
                        XCB_ATOM_CARDINAL, 32, 1, &pid);
  }
  if (desc.title) setTitle(window, *desc.title);
  // WM_NAME is set independently of _NET_WM_NAME, so a window can carry either title, both or
  // neither.
  if (desc.legacyTitle) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, static_cast<uint32_t>(desc.legacyTitle->size()),
                        desc.legacyTitle->data());
  }
  if (desc.type) {
    const uint32_t type = atom(*desc.type);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"),
                        XCB_ATOM_ATOM, 32, 1, &type);
  }
  // Mapping comes last, so whoever sees the window appear already finds its properties in place.
  if (desc.mapped) xcb_map_window(connection_, window);
  sync();
  return window;
}

void XTestClient::setTitle(uint32_t window, const std::string& title) {
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"),
                      atom("UTF8_STRING"), 8, static_cast<uint32_t>(title.size()), title.data());
  sync();
}

// Replaces the whole list; an empty vector leaves the property present with no items.
void XTestClient::setStates(uint32_t window, const std::vector<std::string>& states) {
  std::vector<uint32_t> atoms;
  for (const auto& state : states) atoms.push_back(atom(state));
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"),
                      XCB_ATOM_ATOM, 32, static_cast<uint32_t>(atoms.size()), atoms.data());
  sync();
}

void XTestClient::map(uint32_t window) {
  xcb_map_window(connection_, window);
  sync();
}

void XTestClient::unmap(uint32_t window) {
  xcb_unmap_window(connection_, window);
  sync();
}

// The id stays in a client list set earlier until setClientList() is called again.
void XTestClient::destroy(uint32_t window) {
  xcb_destroy_window(connection_, window);
  sync();
}

void XTestClient::setClientList(const std::vector<uint32_t>& windows) {
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_CLIENT_LIST_STACKING"),
                      XCB_ATOM_WINDOW, 32, static_cast<uint32_t>(windows.size()), windows.data());
  sync();
}

// Makes the property absent, which a reader can tell apart from an empty list.
void XTestClient::removeClientList() {
  xcb_delete_property(connection_, root_, atom("_NET_CLIENT_LIST_STACKING"));
  sync();
}

}  // namespace qh::test
