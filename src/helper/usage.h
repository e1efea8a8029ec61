// The usage text: eight lines without a final line feed. Header-only, so that the launcher can
// print it without loading the program.
#pragma once

namespace qh {

inline constexpr char kUsage[] =
    "usage:\n"
    "  quillon-helper record --out <path.wav> [--rate 16000|48000] [--backend auto|tap|sck] "
    "[--aec]\n"
    "                           [--capture-pid <pid>] [--capture-app <bundle-id>]\n"
    "                           [--video-out <path.mp4> --video-target <pid>|screen\n"
    "                            [--video-quality 1080p|720p] [--video-fps 15|30]]\n"
    "  quillon-helper watch [--interval-ms 1000]\n"
    "  quillon-helper permissions [--request] [--request-screen]\n"
    "  quillon-helper calendar --from <iso> --to <iso> [--no-request] [--ics <path>]";

}  // namespace qh
