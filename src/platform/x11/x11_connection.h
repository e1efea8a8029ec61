// An owned XCB connection with its default screen, and owned replies.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh::x11 {

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

class Connection {
 public:
  // Nothing when the display cannot be opened. `displayName` empty: $DISPLAY.
  static std::unique_ptr<Connection> open(const std::string& displayName);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  xcb_window_t root() const { return screen_->root; }
  const xcb_screen_t& screen() const { return *screen_; }
  // True once the server closed the connection or a protocol error broke it.
  bool broken() const { return xcb_connection_has_error(connection_) != 0; }

  // Interns all names in one round trip; XCB_ATOM_NONE for a name that failed.
  std::vector<xcb_atom_t> internAtoms(const std::vector<std::string_view>& names) const;

 private:
  Connection(xcb_connection_t* connection, const xcb_screen_t* screen)
      : connection_(connection), screen_(screen) {}
  xcb_connection_t* connection_;
  const xcb_screen_t* screen_;
};

}  // namespace qh::x11
