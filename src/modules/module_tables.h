// The factories each loadable module gives the executable, as one table per module. The
// libraries behind them (libpulse and the echo canceller; FFmpeg, X11, the portal, GIO; the
// calendar service and libical) are mapped only by a process that asks for the table, so that
// a recording does not pay for video or calendars, nor --help for any of them.
//
// The executable and its modules are built together; a module's table carries the version it
// was built for, and a table of another version is refused.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_core/video_options.h"
#include "platform/calendar_store.h"
#include "platform/capture_streams.h"
#include "platform/desktop/desktop_capture.h"
#include "platform/permission_state.h"
#include "platform/process_info.h"
#include "platform/recording_devices.h"
#include "platform/video_capture.h"
#include "platform/video_encoder.h"
#include "platform/window_list.h"

namespace qh::modules {

struct AudioTable {
  const char* version;
  std::shared_ptr<RecordingDevices> (*makeSoundServerDevices)();
  std::shared_ptr<CaptureStreamLister> (*makeSoundServerCaptureStreams)(
      std::chrono::milliseconds connectTimeout);
  SoundServerAccess (*probeSoundServerAccess)();
};

struct VideoTable {
  const char* version;
  std::unique_ptr<VideoEncoder> (*makeVideoEncoder)(const VideoEncoderSettings& settings);
  std::shared_ptr<VideoCaptureService> (*makeDesktopVideoCapture)(
      const VideoTarget& target, const std::function<void(std::string_view)>& diagnostic);
  std::shared_ptr<WindowList> (*makeDesktopWindowList)();
  std::shared_ptr<ProcessInfo> (*makeDesktopProcessInfo)();
  ScreenAccess (*probeScreenAccess)();
  std::optional<std::string> (*requestScreenCastAccess)();
};

struct CalendarTable {
  const char* version;
  std::unique_ptr<CalendarStore> (*makeEdsCalendarStore)(std::chrono::seconds timeout);
  std::unique_ptr<CalendarStore> (*makeIcsCalendarStoreWithLookup)(std::string path,
                                                                   UserAddressLookup userAddresses);
  std::vector<std::string> (*desktopUserAddresses)(std::chrono::seconds timeout);
  bool (*calendarServiceConfigured)();
  std::string (*calendarPermissionState)();
};

// The file names, beside the executable, and the symbol each exports its table by.
inline constexpr std::string_view kAudioModuleFile = "quillon-helper-audio.so";
inline constexpr const char* kAudioTableSymbol = "qh_audio_module_table";
inline constexpr std::string_view kVideoModuleFile = "quillon-helper-video.so";
inline constexpr const char* kVideoTableSymbol = "qh_video_module_table";
inline constexpr std::string_view kCalendarModuleFile = "quillon-helper-calendar.so";
inline constexpr const char* kCalendarTableSymbol = "qh_calendar_module_table";

}  // namespace qh::modules
