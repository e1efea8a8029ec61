// The probe's stream format pod (pw_capture_probe_params.c).
#pragma once

#include <spa/pod/builder.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Raw audio, float32 or 16-bit interleaved, at `rate` with `channels` (mono, or front left and
// right).
const struct spa_pod* qh_probe_audio_format(struct spa_pod_builder* builder, int int16,
                                            uint32_t rate, uint32_t channels);

#ifdef __cplusplus
}
#endif
