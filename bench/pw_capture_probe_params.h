// The probe's stream format pod (pw_capture_probe_params.c).
#pragma once

#include <pipewire/core.h>
#include <spa/pod/builder.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Raw audio, float32 or 16-bit interleaved, at `rate` with `channels` (mono, or front left and
// right).
const struct spa_pod* qh_probe_audio_format(struct spa_pod_builder* builder, int int16,
                                            uint32_t rate, uint32_t channels);

// The core's registry, its globals announced to `events` (the macros are C only).
struct pw_registry* qh_probe_watch_registry(struct pw_core* core, struct spa_hook* hook,
                                            const struct pw_registry_events* events, void* data);

#ifdef __cplusplus
}
#endif
