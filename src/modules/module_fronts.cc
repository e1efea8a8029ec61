// The executable's side of the platform factories that live in modules: each loads its module
// on first use and calls through the module's table.
#include "modules/module_loader.h"

namespace qh {

// The audio module's table holds the address of a function with this same name, so the two
// definitions must stay in separate binaries; linked into the module in its place, this one would
// call itself without end.
std::shared_ptr<RecordingDevices> makeSoundServerDevices() {
  return modules::audioModule().makeSoundServerDevices();
}

std::shared_ptr<CaptureStreamLister> makeSoundServerCaptureStreams(
    std::chrono::milliseconds connectTimeout) {
  return modules::audioModule().makeSoundServerCaptureStreams(connectTimeout);
}

SoundServerAccess probeSoundServerAccess() {
  return modules::audioModule().probeSoundServerAccess();
}

// The encoder's code, its destructor included, lives in the video module, so the module has to
// stay loaded for as long as the encoder exists.
std::unique_ptr<VideoEncoder> makeVideoEncoder(const VideoEncoderSettings& settings) {
  return modules::videoModule().makeVideoEncoder(settings);
}

std::shared_ptr<VideoCaptureService> makeDesktopVideoCapture(
    const VideoTarget& target, const std::function<void(std::string_view)>& diagnostic) {
  return modules::videoModule().makeDesktopVideoCapture(target, diagnostic);
}

std::shared_ptr<WindowList> makeDesktopWindowList() {
  return modules::videoModule().makeDesktopWindowList();
}

// This comes from the video module, so runWatch loads that module as well as the audio one, though
// it records no video.
std::shared_ptr<ProcessInfo> makeDesktopProcessInfo() {
  return modules::videoModule().makeDesktopProcessInfo();
}

ScreenAccess probeScreenAccess() { return modules::videoModule().probeScreenAccess(); }

std::optional<std::string> requestScreenCastAccess() {
  return modules::videoModule().requestScreenCastAccess();
}

std::unique_ptr<CalendarStore> makeEdsCalendarStore(std::chrono::seconds timeout) {
  return modules::calendarModule().makeEdsCalendarStore(timeout);
}

// Both arguments arrive by value and are moved on, so the path and the callable are not copied
// again here.
std::unique_ptr<CalendarStore> makeIcsCalendarStoreWithLookup(std::string path,
                                                              UserAddressLookup userAddresses) {
  return modules::calendarModule().makeIcsCalendarStoreWithLookup(std::move(path),
                                                                  std::move(userAddresses));
}

std::vector<std::string> desktopUserAddresses(std::chrono::seconds timeout) {
  return modules::calendarModule().desktopUserAddresses(timeout);
}

// A calendar module that fails to load is a fatal error here, not a false.
bool calendarServiceConfigured() { return modules::calendarModule().calendarServiceConfigured(); }

std::string calendarPermissionState() {
  return modules::calendarModule().calendarPermissionState();
}

}  // namespace qh
