// The desktop portal's ScreenCast interface (org.freedesktop.portal.ScreenCast) over D-Bus:
// one session that selects a monitor, starts, and hands out the PipeWire connection that
// carries its video.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture_core/video_picture.h"
#include "platform/video_capture.h"

namespace qh::portal {

// What the portal granted with Start.
struct ScreenCastGrant {
  std::string sessionHandle;
  uint32_t nodeId = 0;  // the PipeWire node of the monitor's (or window's) stream
  int32_t x = 0;        // the monitor's place and size in the desktop's layout, when given
  int32_t y = 0;
  PixelSize size;                           // 0x0 when the portal did not say
  std::optional<std::string> restoreToken;  // with persist mode 2: the token to keep
};

// What the portal on the session bus offers.
struct ScreenCastPortalInfo {
  uint32_t version = 0;
  uint32_t sourceTypes = 0;  // 1 monitor, 2 window, 4 virtual
  uint32_t cursorModes = 0;  // 1 hidden, 2 embedded, 4 metadata
};

// Thrown by ScreenCastSession::start when the portal rejected the call that carried the restore
// token (GNOME: "Restore token is not a valid UUID string"). A token it merely does not know
// brings the dialog up instead; this one has to be dropped and the selection asked again.
struct RestoreTokenRefused : CaptureError {};

// What is shared: a monitor, or one window the user picks in the desktop's chooser.
enum class ScreenCastSource : uint32_t { monitor = 1, window = 2 };

struct ScreenCastRequest {
  ScreenCastSource source = ScreenCastSource::monitor;
  std::optional<std::string> restoreToken;
  bool embedCursor = true;
  // Waits for each step. Selecting and starting may wait for the user at a dialog.
  std::chrono::milliseconds callTimeout{10'000};
  std::chrono::milliseconds userTimeout{120'000};
};

class ScreenCastSession {
 public:
  // The ScreenCast interface on the session bus, or the text that says why there is none.
  static std::optional<ScreenCastPortalInfo> probe(std::string* why);

  // CreateSession, SelectSources (one monitor or window, persist mode 2 with the given token),
  // Start. A portal that does not offer the source type fails with `other`.
  // Throws CaptureError: `declined` when the user cancelled the selection, RestoreTokenRefused
  // when SelectSources with the token failed as a call, `other` for the rest (no bus, no
  // portal, a failed call, no stream, no answer in time).
  static std::unique_ptr<ScreenCastSession> start(const ScreenCastRequest& request);

  ~ScreenCastSession();  // close()
  ScreenCastSession(const ScreenCastSession&) = delete;
  ScreenCastSession& operator=(const ScreenCastSession&) = delete;

  const ScreenCastGrant& grant() const;

  // A connection to PipeWire that reaches this session's node only; the caller owns the file
  // descriptor. Throws CaptureError (other).
  int openPipeWireRemote();

  // Called at most once, on the session's own thread, when the portal closed the session (the
  // user ended the share). Not called after close() returned.
  void setClosedHandler(std::function<void()> handler);

  // Ends the session (Session.Close). Safe to call twice and from any thread but the session's.
  void close();

  struct State;

 private:
  explicit ScreenCastSession(std::unique_ptr<State> state);
  static void startOnThread(State& state, const ScreenCastRequest& request);
  std::unique_ptr<State> state_;
};

}  // namespace qh::portal
