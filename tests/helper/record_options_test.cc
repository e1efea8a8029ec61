#include "helper/record_options.h"

#include <gtest/gtest.h>

#include "helper/entry.h"

namespace qh {
namespace {

Args recordArgs(const std::vector<std::string>& rest) {
  Args::Names valued = {"--out",          "--rate",          "--backend",
                        "--capture-pid",  "--capture-app",   "--video-out",
                        "--video-target", "--video-quality", "--video-fps"};
  return std::get<Args>(Args::parse(rest, valued, {"--aec"}));
}

TEST(RecordOptions, CompletesTheBasicsWithCaptureAndVideo) {
  auto args = recordArgs({"--out", "rec/a.wav", "--capture-app", "org.jitsi", "--video-out",
                          "rec/a.mp4", "--video-target", "screen", "--aec"});
  RecordBasics basics{"rec/a.wav", 48000, "sck", true};
  auto options = std::get<RecordOptions>(checkRecordOptions(args, basics, "/w"));
  RecordOptions want{"rec/a.wav",
                     48000,
                     "sck",
                     true,
                     CaptureRequest{std::nullopt, "org.jitsi"},
                     VideoOptions{"rec/a.mp4", VideoTarget::screen(), VideoQuality::p1080, 15}};
  EXPECT_EQ(options, want);

  auto audioOnly = std::get<RecordOptions>(
      checkRecordOptions(recordArgs({"--out", "a.wav"}), RecordBasics{"a.wav"}, "/w"));
  EXPECT_TRUE(audioOnly.capture.isEmpty());
  EXPECT_EQ(audioOnly.video, std::nullopt);
}

TEST(RecordOptions, ReportsTheCaptureRequestBeforeTheVideo) {
  auto args = recordArgs({"--out", "a.wav", "--video-fps", "60", "--capture-pid", "-4"});
  EXPECT_EQ(std::get<std::string>(checkRecordOptions(args, RecordBasics{"a.wav"}, "/w")),
            "--capture-pid must be a positive integer");
  auto same = recordArgs({"--out", "a.wav", "--video-out", "/w/./a.wav", "--video-target", "3"});
  EXPECT_EQ(std::get<std::string>(checkRecordOptions(same, RecordBasics{"a.wav"}, "/w")),
            "--video-out must differ from --out");
}

}  // namespace
}  // namespace qh
