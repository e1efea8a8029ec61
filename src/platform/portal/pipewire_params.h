// The PipeWire parameters of the screen-cast stream, built in C: the SPA builder macros rest on
// C compound literals.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pw_loop;
struct spa_pod;
struct spa_pod_builder;
struct spa_source;
struct spa_video_info_raw;

// Raw video in one of the packed 32-bit RGB layouts, any size, a variable frame rate of at
// most `maxFps`.
const struct spa_pod* qh_pw_video_formats(struct spa_pod_builder* builder, int32_t maxFps);
// Buffers the stream can read: shared memory (MemFd, MemPtr) and DMA-BUF, which the stream
// maps; with a header meta that marks corrupted frames.
const struct spa_pod* qh_pw_video_buffers(struct spa_pod_builder* builder);
const struct spa_pod* qh_pw_header_meta(struct spa_pod_builder* builder);
// The crop region meta: a window's stream (GNOME) comes in buffers of the monitor's size with
// the window's part marked by it.
const struct spa_pod* qh_pw_crop_meta(struct spa_pod_builder* builder);
// Reads a negotiated raw video format; 0 on success.
int qh_pw_parse_video_format(const struct spa_pod* format, struct spa_video_info_raw* info);

// A one-shot timer on `loop` that calls `callback(data, expirations)` `nanos` from now; the
// loop calls rest on a compiler extension, hence here. Nothing when it cannot be made.
struct spa_source* qh_pw_loop_add_timer(struct pw_loop* loop,
                                        void (*callback)(void* data, uint64_t expirations),
                                        void* data, int64_t nanos);
void qh_pw_loop_destroy_source(struct pw_loop* loop, struct spa_source* source);

#ifdef __cplusplus
}
#endif
