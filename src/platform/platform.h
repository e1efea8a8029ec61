// The platform as the runners see it: the factories of the platform glue, one table for each
// module that holds them (src/modules/). The program fills PlatformTables with the loaders of
// its modules, so that the libraries behind a table (libpulse and the echo canceller; PipeWire's
// own protocol for a recording; FFmpeg, X11, the portal, GIO; the calendar service and libical) are
// mapped only by a process that asks for it: a recording does not pay for video or calendars. A
// test fills one with tables of its own.
#pragma once

#include "platform/calendar_store.h"
#include "platform/capture_streams.h"
#include "platform/permission_state.h"
#include "platform/process_info.h"
#include "platform/recording_devices.h"
#include "platform/video_capture.h"
#include "platform/video_encoder.h"
#include "platform/window_list.h"

// Each table's factories, written once: X(name) for each function of the platform glue (declared
// in the headers above) that the module holds. The table's member of that name has the
// function's own type, and a module fills its table from the same list.
#define QH_AUDIO_FACTORIES(X)      \
  X(makeSoundServerDevices)        \
  X(makeSoundServerCaptureStreams) \
  X(probeSoundServerAccess)

#define QH_PIPEWIRE_FACTORIES(X) X(makePipeWireDevices)

#define QH_VIDEO_FACTORIES(X) \
  X(makeVideoEncoder)         \
  X(makeDesktopVideoCapture)  \
  X(makeDesktopWindowList)    \
  X(makeDesktopProcessInfo)   \
  X(probeScreenAccess)        \
  X(requestScreenCastAccess)

#define QH_CALENDAR_FACTORIES(X)    \
  X(makeEdsCalendarStore)           \
  X(makeIcsCalendarStoreWithLookup) \
  X(desktopUserAddresses)           \
  X(calendarServiceConfigured)      \
  X(calendarPermissionState)

// A table's member, and its value in a table of the functions linked in. The member's name is
// a declarator, which cannot take parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define QH_PLATFORM_TABLE_MEMBER(name) decltype(&::qh::name) name;
#define QH_PLATFORM_TABLE_ENTRY(name) &::qh::name,

namespace qh {

// A table's first member is the version it was built for (base/library_table).
struct AudioTable {
  const char* version;
  QH_AUDIO_FACTORIES(QH_PLATFORM_TABLE_MEMBER)
};

struct PipeWireTable {
  const char* version;
  QH_PIPEWIRE_FACTORIES(QH_PLATFORM_TABLE_MEMBER)
};

struct VideoTable {
  const char* version;
  QH_VIDEO_FACTORIES(QH_PLATFORM_TABLE_MEMBER)
};

struct CalendarTable {
  const char* version;
  QH_CALENDAR_FACTORIES(QH_PLATFORM_TABLE_MEMBER)
};

// Each member hands out its table, which stays valid for the life of the process; the
// program's load the module on the first call and keep it. Any thread.
struct PlatformTables {
  const AudioTable& (*audio)();
  const VideoTable& (*video)();
  const CalendarTable& (*calendar)();
  const PipeWireTable& (*pipewire)();
};

}  // namespace qh
