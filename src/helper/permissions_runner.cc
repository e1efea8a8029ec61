#include "helper/emitter.h"
#include "helper/exits.h"
#include "helper/permissions.h"
#include "helper/runners.h"

namespace qh {

void runPermissions(const PlatformTables& platform, bool request, bool requestScreen) {
  using namespace std::chrono_literals;
  if (request) {
    Permissions::requestMicrophone(120s);
    Permissions::requestSystemAudio(120s);
    Permissions::requestCalendar(120s);
  }
  // On X11 there is nothing to ask; on Wayland the portal asks the user once.
  if (requestScreen) Permissions::requestScreenRecording(platform);
  Emitter::shared().emit(Permissions::snapshot(platform));
  exitAfterFlush(0);
}

}  // namespace qh
