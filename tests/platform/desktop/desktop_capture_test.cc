/*
 * Runs a table of targets and session facts through the choice of capture service, a decision made
 * from these values alone, so no desktop is needed.
 */
#include "platform/desktop/desktop_capture.h"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(DesktopCaptureTest, ServiceFollowsTheSessionAndTheTarget) {
  struct Case {
    VideoTarget target;
    DesktopFacts facts;
    CaptureServiceChoice expected;
  };
  // On Wayland a window is decided in order: its X11 window gives x11 even if the portal offers
  // windows, then the portal's offer gives portalWindow, and with neither the result is noWindow.
  // Facts a row leaves out keep their defaults, so the noWindow row relies on portalOffersWindows
  // being false by default.
  const Case cases[] = {
      {VideoTarget::screen(), {.waylandSession = false}, CaptureServiceChoice::x11},
      {VideoTarget::window(42), {.waylandSession = false}, CaptureServiceChoice::x11},
      {VideoTarget::screen(), {.waylandSession = true}, CaptureServiceChoice::portal},
      // An X11 window of the process says nothing about the screen.
      {VideoTarget::screen(),
       {.waylandSession = true, .targetHasX11Window = true},
       CaptureServiceChoice::portal},
      {VideoTarget::window(42),
       {.waylandSession = true, .targetHasX11Window = true},
       CaptureServiceChoice::x11},
      {VideoTarget::window(42),
       {.waylandSession = true, .targetHasX11Window = false},
       CaptureServiceChoice::noWindow},
      // Wayland windows only: the portal's chooser where it offers windows.
      {VideoTarget::window(42),
       {.waylandSession = true, .targetHasX11Window = false, .portalOffersWindows = true},
       CaptureServiceChoice::portalWindow},
      {VideoTarget::window(42),
       {.waylandSession = true, .targetHasX11Window = true, .portalOffersWindows = true},
       CaptureServiceChoice::x11},
      {VideoTarget::screen(),
       {.waylandSession = true, .portalOffersWindows = true},
       CaptureServiceChoice::portal},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the text names the row, as the line
    // number is the same for all.
    EXPECT_EQ(chooseCaptureService(c.target, c.facts), c.expected)
        << c.target.eventName() << " wayland=" << c.facts.waylandSession
        << " x11window=" << c.facts.targetHasX11Window;
  }
}

}  // namespace
}  // namespace qh
