#include "helper/record_options.h"

#include <gtest/gtest.h>

#include "helper/arguments.h"

namespace qh {
namespace {

// For arguments the tests expect to be well formed: if the parser refuses them, std::get throws
// and the test fails there, before any option is looked at.
Args recordArgs(const std::vector<std::string>& rest) {
  return std::get<Args>(Args::parse(rest, recordValuedOptions(), recordFlagOptions()));
}

TEST(RecordOptions, ReadsEveryOptionIntoItsType) {
  auto args =
      recordArgs({"--out", "rec/a.wav", "--rate", "48000", "--backend", "sck", "--capture-app",
                  "org.jitsi", "--video-out", "rec/a.mp4", "--video-target", "screen", "--aec"});
  auto options = std::get<RecordOptions>(parseRecordOptions(args, "/w"));
  RecordOptions want{"/w/rec/a.wav",
                     kRate48k,
                     SystemBackend::sck,
                     true,
                     CaptureRequest{std::nullopt, "org.jitsi"},
                     VideoOptions{"/w/rec/a.mp4", VideoTarget::screen(), VideoQuality::p1080, 15}};
  EXPECT_EQ(options, want);

  auto audioOnly =
      std::get<RecordOptions>(parseRecordOptions(recordArgs({"--out", "a.wav"}), "/w"));
  EXPECT_TRUE(audioOnly.capture.isEmpty());
  EXPECT_EQ(audioOnly.video, std::nullopt);
}

// Two option groups have something to report in the first call, but just one message comes back,
// and it is the one about the capture request.
TEST(RecordOptions, ReportsTheCaptureRequestBeforeTheVideo) {
  auto args = recordArgs({"--out", "a.wav", "--video-fps", "60", "--capture-pid", "-4"});
  EXPECT_EQ(std::get<std::string>(parseRecordOptions(args, "/w")),
            "--capture-pid must be a positive integer");
  // The two paths differ as text but name one file: "a.wav" under "/w" and "/w/./a.wav" both come
  // down to "/w/a.wav". The comparison has to be made on resolved paths, or the video would
  // overwrite the audio.
  auto same = recordArgs({"--out", "a.wav", "--video-out", "/w/./a.wav", "--video-target", "3"});
  EXPECT_EQ(std::get<std::string>(parseRecordOptions(same, "/w")),
            "--video-out must differ from --out");
}

}  // namespace
}  // namespace qh
