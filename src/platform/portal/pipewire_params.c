/*
 * Builds the SPA pods with which a screen-cast stream states the formats, buffers and metadata it
 * accepts, reads back the negotiated format, and wraps the loop's timer calls. Each pod is written
 * into the memory behind the caller's builder and lasts only as long as that memory, so it has to
 * be handed over before the buffer goes out of scope.
 */
#include "platform/portal/pipewire_params.h"

#include <pipewire/loop.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

const struct spa_pod* qh_pw_video_formats(struct spa_pod_builder* builder, int32_t maxFps) {
  /* Zero or a negative limit becomes 30. The value is both the preferred maximum rate and the top
     of its range: 60 offers 1 to 60 with 60 preferred. The fixed frame rate of 0/1 is what
     declares the rate variable. */
  const uint32_t fps = maxFps > 0 ? (uint32_t)maxFps : 30;
  return spa_pod_builder_add_object(
      builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(7, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                             SPA_VIDEO_FORMAT_xBGR),
      SPA_FORMAT_VIDEO_size,
      SPA_POD_CHOICE_RANGE_Rectangle(&SPA_RECTANGLE(1920, 1080), &SPA_RECTANGLE(1, 1),
                                     &SPA_RECTANGLE(16384, 16384)),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&SPA_FRACTION(0, 1)),
      SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&SPA_FRACTION(fps, 1), &SPA_FRACTION(1, 1),
                                    &SPA_FRACTION(fps, 1)));
}

/* Asks for 4 buffers and accepts 2 to 16. One block means that all pixels lie in a single data
   plane, the one the stream reads as datas[0]. The data types form a bit mask, one bit for each
   accepted memory type. */
const struct spa_pod* qh_pw_video_buffers(struct spa_pod_builder* builder) {
  return spa_pod_builder_add_object(
      builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr) |
                               (1 << SPA_DATA_DmaBuf)));
}

const struct spa_pod* qh_pw_header_meta(struct spa_pod_builder* builder) {
  return spa_pod_builder_add_object(builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                    SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                    SPA_PARAM_META_size,
                                    SPA_POD_Int(sizeof(struct spa_meta_header)));
}

const struct spa_pod* qh_pw_crop_meta(struct spa_pod_builder* builder) {
  return spa_pod_builder_add_object(builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                    SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
                                    SPA_PARAM_META_size,
                                    SPA_POD_Int(sizeof(struct spa_meta_region)));
}

/* Anything but raw video returns -1 before `info` is written. */
int qh_pw_parse_video_format(const struct spa_pod* format, struct spa_video_info_raw* info) {
  uint32_t mediaType = 0;
  uint32_t mediaSubtype = 0;
  if (spa_format_parse(format, &mediaType, &mediaSubtype) < 0) return -1;
  if (mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) return -1;
  return spa_format_video_raw_parse(format, info) < 0 ? -1 : 0;
}

struct spa_source* qh_pw_loop_add_timer(struct pw_loop* loop,
                                        void (*callback)(void* data, uint64_t expirations),
                                        void* data, int64_t nanos) {
  struct spa_source* source = pw_loop_add_timer(loop, callback, data);
  if (!source) return NULL;
  /* Whole seconds and the rest are split: 1500000000 ns become 1 s and 500000000 ns. The null
     interval makes the timer fire once, and `false` makes the time relative to now. */
  struct timespec value = {(time_t)(nanos / 1000000000), (long)(nanos % 1000000000)};
  pw_loop_update_timer(loop, source, &value, NULL, false);
  return source;
}

void qh_pw_loop_destroy_source(struct pw_loop* loop, struct spa_source* source) {
  pw_loop_destroy_source(loop, source);
}
