// The X11 window list: the window manager's client list, else the root's mapped children.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "platform/window_list.h"

namespace qh {

namespace x11 {
class Connection;
}

class X11WindowList final : public WindowList {
 public:
  // `displayName` empty: $DISPLAY. Connects on first use and again after the connection broke,
  // so a display that comes later is picked up.
  explicit X11WindowList(std::string displayName = {});
  ~X11WindowList() override;

  using WindowList::windows;
  std::optional<std::vector<WindowInfo>> windows(const OwnerFilter& wanted) override;

 private:
  struct Atoms;
  bool connect();

  std::string displayName_;
  std::unique_ptr<x11::Connection> connection_;
  std::unique_ptr<Atoms> atoms_;
  bool haveResourceExtension_ = false;
  std::unordered_map<uint32_t, int32_t> owners_;  // window id -> owner pid, from the last call
};

}  // namespace qh
