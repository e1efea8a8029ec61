// An X client inside the test process: top-level windows with the properties a window manager
// and applications set (_NET_WM_PID, titles, types, states, the client list on the root).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace qh::test {

struct TestWindowSpec {
  std::optional<std::string> title;        // _NET_WM_NAME (UTF-8)
  std::optional<std::string> legacyTitle;  // WM_NAME as STRING (Latin-1 bytes)
  std::optional<int32_t> pid;              // _NET_WM_PID
  std::optional<std::string> type;         // e.g. "_NET_WM_WINDOW_TYPE_DOCK"
  bool overrideRedirect = false;
  bool mapped = true;
  int16_t x = 10, y = 20;
  uint16_t width = 320, height = 200;
  std::optional<uint32_t> background;  // 0xRRGGBB the server paints the window with
};

class XTestClient {
 public:
  // Throws std::runtime_error when the display cannot be opened.
  explicit XTestClient(const std::string& display);
  ~XTestClient();
  XTestClient(const XTestClient&) = delete;
  XTestClient& operator=(const XTestClient&) = delete;

  // Every call below has been processed by the server when it returns.
  uint32_t createWindow(const TestWindowSpec& desc);
  void setTitle(uint32_t window, const std::string& title);
  void setStates(uint32_t window, const std::vector<std::string>& states);  // _NET_WM_STATE
  void map(uint32_t window);
  void unmap(uint32_t window);
  void destroy(uint32_t window);
  // Sets _NET_CLIENT_LIST_STACKING on the root, as a window manager would.
  void setClientList(const std::vector<uint32_t>& windows);
  void removeClientList();

 private:
  uint32_t atom(const std::string& name);
  void sync();
  xcb_connection_t* connection_;
  uint32_t root_ = 0;
};

}  // namespace qh::test
