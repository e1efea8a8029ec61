/*
 * Opens an XCB connection on the screen that the display name selects, and resolves atom names
 * over it. open() hands over a working connection that the destructor closes, or closes a failed
 * one itself and returns null.
 */
#include "platform/x11/x11_connection.h"

namespace qh::x11 {

std::unique_ptr<Connection> Connection::open(const std::string& displayName) {
  int screenNumber = 0;
  xcb_connection_t* connection =
      xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
  // xcb_connect never returns null; a failed connection is an object in the error state that
  // still has to be disconnected.
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // The iterator moves one screen at a time: screen 2 takes two steps, and running out first means
  // there is no such screen.
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(connection);
    return nullptr;
  }
  return std::unique_ptr<Connection>(new Connection(connection, it.data));
}

Connection::~Connection() { xcb_disconnect(connection_); }

std::vector<xcb_atom_t> Connection::internAtoms(const std::vector<std::string_view>& names) const {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  cookies.reserve(names.size());
  for (std::string_view name : names) {
    cookies.push_back(
        xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.data()));
  }
  std::vector<xcb_atom_t> atoms;
  atoms.reserve(names.size());
  for (auto cookie : cookies) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, cookie, nullptr));
    // A failed name still takes its place, so callers can match atoms to names by position.
    atoms.push_back(reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
  }
  return atoms;
}

}  // namespace qh::x11
