// The probe's stream format, built in C: the SPA pod macros are C99 compound literals.
#include "pw_capture_probe_params.h"

#include <pipewire/core.h>
#include <spa/param/audio/format-utils.h>

// Builds a raw audio format pod inside the caller's builder, so the returned pointer lasts only as
// long as that buffer, and separately fetches a core's registry with a listener attached.
const struct spa_pod* qh_probe_audio_format(struct spa_pod_builder* builder, int int16,
                                            uint32_t rate, uint32_t channels) {
  struct spa_audio_info_raw info = {0};
  info.format = int16 ? SPA_AUDIO_FORMAT_S16 : SPA_AUDIO_FORMAT_F32;
  info.rate = rate;
  info.channels = channels;
  // Any other count, say 6, leaves the positions at the initializer's zeros.
  if (channels == 1) {
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  } else if (channels == 2) {
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
  }
  return spa_format_audio_raw_build(builder, SPA_PARAM_EnumFormat, &info);
}

struct pw_registry* qh_probe_watch_registry(struct pw_core* core, struct spa_hook* hook,
                                            const struct pw_registry_events* events, void* data) {
  struct pw_registry* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  // The hook is linked in, not copied, so it must outlive the listening; on a null registry it
  // stays untouched.
  if (registry) pw_registry_add_listener(registry, hook, events, data);
  return registry;
}
