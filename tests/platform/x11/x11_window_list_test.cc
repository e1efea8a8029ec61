#include "platform/x11/x11_window_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "tests/support/subprocess.h"
#include "tests/support/x_test_client.h"
#include "tests/support/xvfb.h"

namespace qh {
namespace {

using test::TestWindowSpec;
using test::XTestClient;

class X11WindowListTest : public test::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped()) return;
    client_ = std::make_unique<XTestClient>(xvfb().display());
  }

  // Returns a pointer into the vector, or null if the id is not listed, so the vector must outlive
  // its use.
  const WindowInfo* find(const std::vector<WindowInfo>& windows, uint32_t id) {
    auto it = std::find_if(windows.begin(), windows.end(), [&](auto& w) { return w.id == id; });
    return it == windows.end() ? nullptr : &*it;
  }

  std::unique_ptr<XTestClient> client_;
};

TEST_F(X11WindowListTest, WithoutWindowManagerListsMappedTopLevelWindows) {
  const uint32_t meet = client_->createWindow({.title = "Weekly sync", .pid = 4242});
  const uint32_t legacy = client_->createWindow({.legacyTitle = "Caf\xe9", .pid = 4243});
  const uint32_t unmapped = client_->createWindow({.title = "Later", .pid = 4242, .mapped = false});
  const uint32_t noPid = client_->createWindow({.title = "Who"});
  const uint32_t dock =
      client_->createWindow({.title = "Panel", .pid = 4242, .type = "_NET_WM_WINDOW_TYPE_DOCK"});
  const uint32_t dialog =
      client_->createWindow({.title = "Ask", .pid = 4242, .type = "_NET_WM_WINDOW_TYPE_DIALOG"});
  const uint32_t popup =
      client_->createWindow({.title = "Menu", .pid = 4242, .overrideRedirect = true});

  X11WindowList list(xvfb().display());
  auto windows = list.windows();
  ASSERT_TRUE(windows);
  EXPECT_EQ(find(*windows, unmapped), nullptr);

  const WindowInfo* w = find(*windows, meet);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(*w,
            (WindowInfo{meet, 4242, "Weekly sync", true, WindowLayer::normal, 10, 20, 320, 200}));
  ASSERT_NE(w = find(*windows, legacy), nullptr);
  EXPECT_EQ(w->title, "Caf\u00e9");
  // Without _NET_WM_PID the server knows the creating client: this process.
  ASSERT_NE(w = find(*windows, noPid), nullptr);
  EXPECT_EQ(w->ownerPid, getpid());
  ASSERT_NE(w = find(*windows, dock), nullptr);
  EXPECT_EQ(w->layer, WindowLayer::dock);
  ASSERT_NE(w = find(*windows, dialog), nullptr);
  EXPECT_EQ(w->layer, WindowLayer::normal);
  ASSERT_NE(w = find(*windows, popup), nullptr);
  EXPECT_EQ(w->layer, WindowLayer::unmanaged);

  // Filtered by owner, after the server named the owners that did not say.
  auto mine = list.windows([](int32_t pid) { return pid == getpid(); });
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].id, noPid);
  EXPECT_EQ((*mine)[0].title, "Who");

  // Stacking order, bottom-most first: creation order here.
  std::vector<uint32_t> order;
  for (const auto& window : *windows) order.push_back(window.id);
  EXPECT_EQ(order, (std::vector<uint32_t>{meet, legacy, noPid, dock, dialog, popup}));
}

TEST_F(X11WindowListTest, FollowsTheWindowManagersClientList) {
  const uint32_t a = client_->createWindow({.title = "Call", .pid = 10});
  const uint32_t b = client_->createWindow({.title = "Chat", .pid = 10});
  client_->createWindow({.title = "Not managed", .pid = 10});  // not in the list
  client_->setClientList({b, a});
  X11WindowList list(xvfb().display());

  auto titles = [&] {
    std::vector<std::pair<std::string, bool>> out;
    const auto windows = list.windows();
    if (!windows) return out;
    for (const auto& w : *windows) out.push_back({w.title.value_or("-"), w.onScreen});
    return out;
  };
  EXPECT_EQ(titles(), (std::vector<std::pair<std::string, bool>>{{"Chat", true}, {"Call", true}}));

  // Minimised (the window manager unmaps it and marks it hidden), and a title change.
  client_->unmap(b);
  client_->setStates(b, {"_NET_WM_STATE_HIDDEN"});
  client_->setTitle(a, "Call \xe2\x80\x93 Weekly");
  EXPECT_EQ(titles(), (std::vector<std::pair<std::string, bool>>{{"Chat", false},
                                                                 {"Call \u2013 Weekly", true}}));
  // Hidden but still mapped (some window managers do that) is not on screen either.
  client_->map(b);
  EXPECT_EQ(titles()[0], (std::pair<std::string, bool>{"Chat", false}));

  // A listed window that is already gone is left out.
  client_->destroy(a);
  EXPECT_EQ(titles(), (std::vector<std::pair<std::string, bool>>{{"Chat", false}}));
  client_->removeClientList();
}

TEST_F(X11WindowListTest, UnavailableWithoutDisplay) {
  EXPECT_FALSE(X11WindowList(":9999").windows());

  // A display that goes away: unavailable, not a stale list.
  auto own = test::Xvfb::start();
  X11WindowList list(own->display());
  ASSERT_TRUE(list.windows());
  own->stop();
  EXPECT_FALSE(list.windows());
}

}  // namespace
}  // namespace qh
