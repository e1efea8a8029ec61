#include "helper/emitter.h"
#include "helper/exits.h"
#include "helper/permissions.h"
#include "helper/runners.h"

namespace qh {

void runPermissions(bool request, bool requestScreen) {
  using namespace std::chrono_literals;
  if (request) {
    Permissions::requestMicrophone(120s);
    Permissions::requestSystemAudio(120s);
    Permissions::requestCalendar(120s);
  }
  // On X11 there is nothing to ask; on Wayland the portal asks the user once.
  if (requestScreen) Permissions::requestScreenRecording();
  Emitter::shared().emit(Permissions::snapshot());
  exitAfterFlush(0);
}

}  // namespace qh
