// Where the program finds each module's table (platform/platform.h): the module's file, beside
// the program module, and the symbol it exports its table by (QH_EXPORT_TABLE).
#pragma once

#include "platform/platform.h"

namespace qh::modules {

inline constexpr char kAudioModuleFile[] = "quillon-helper-audio.so";
inline constexpr char kAudioTableSymbol[] = "qh_audio_module_table";
inline constexpr char kPipeWireModuleFile[] = "quillon-helper-pipewire.so";
inline constexpr char kPipeWireTableSymbol[] = "qh_pipewire_module_table";
inline constexpr char kVideoModuleFile[] = "quillon-helper-video.so";
inline constexpr char kVideoTableSymbol[] = "qh_video_module_table";
inline constexpr char kCalendarModuleFile[] = "quillon-helper-calendar.so";
inline constexpr char kCalendarTableSymbol[] = "qh_calendar_module_table";

}  // namespace qh::modules
