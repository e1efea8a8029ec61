/*
 * Checks how a process is traced to an application id and the id to a name people know. The text
 * parsers for unit names, cgroup files and sandbox info are tested on plain strings first; forPid
 * then combines them over a made-up proc folder. The last test uses the running test program
 * itself and a desktop file written for it.
 */
#include "platform/proc/app_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/apps/desktop_name.h"
#include "tests/support/subprocess.h"

namespace qh {
namespace {

TEST(AppIdTest, UnitNames) {
  struct Case {
    const char* unit;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"app-gnome-org.gnome.Terminal-12345.scope", "org.gnome.Terminal"},
      {"app-org.chromium.Chromium-98.scope", "org.chromium.Chromium"},
      {"app-gnome-firefox@4f1c.service", "firefox"},
      {"app-firefox.service", "firefox"},
      {"app-kde-org.kde.k\\x2dmeet-77.scope", "org.kde.k-meet"},
      {"app-flatpak-us.zoom.Zoom-4242.scope", "us.zoom.Zoom"},
      {"app-12345.scope", std::nullopt},  // only the random part
      {"app-a-b-c-d.scope", std::nullopt},
      {"session-2.scope", std::nullopt},
      {"app.slice", std::nullopt},
      {"app-gnome-x.mount", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AppId::fromUnitName(c.unit), c.id) << c.unit;
}

// Two app units can be nested in one path; the one nearest the process names it, even with a plain
// folder such as "sub" after it.
TEST(AppIdTest, CgroupTakesInnermostAppUnit) {
  EXPECT_EQ(AppId::fromCgroup("0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                              "app-gnome-org.gnome.Meet-5.scope\n"),
            "org.gnome.Meet");
  // A process in a sub-cgroup of its unit.
  EXPECT_EQ(AppId::fromCgroup("0::/user.slice/user@1000.service/app.slice/"
                              "app-gnome-outer-1.scope/app-inner.service/sub\n"),
            "inner");
  EXPECT_EQ(AppId::fromCgroup("12:pids:/user.slice\n0::/user.slice/session-3.scope\n"),
            std::nullopt);
  EXPECT_EQ(AppId::fromCgroup(""), std::nullopt);
}

TEST(AppIdTest, FlatpakInfo) {
  EXPECT_EQ(AppId::fromFlatpakInfo("[Application]\nname=us.zoom.Zoom\nruntime=x\n"),
            "us.zoom.Zoom");
  // The name under another heading comes first and must be passed over; spaces around "=" are
  // dropped.
  EXPECT_EQ(AppId::fromFlatpakInfo("[Instance]\nname=nope\n[Application]\nname = a.b\n"), "a.b");
  EXPECT_EQ(AppId::fromFlatpakInfo("[Runtime]\nname=org.gnome.Platform\n"), std::nullopt);
  // An empty name counts as no name, not as an empty id.
  EXPECT_EQ(AppId::fromFlatpakInfo("[Application]\nname=\n"), std::nullopt);
}

TEST(AppIdTest, ForPidPrefersFlatpakOverUnit) {
  test::TempDir proc;
  auto write = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(proc.file(rel)).parent_path());
    std::ofstream(proc.file(rel)) << text;
  };
  write("10/cgroup", "0::/user.slice/app.slice/app-flatpak-us.zoom.Zoom-1.scope\n");
  // The ".Real" ending makes this answer differ from the one the cgroup file would give, so the
  // check shows which source was used.
  write("10/root/.flatpak-info", "[Application]\nname=us.zoom.Zoom.Real\n");
  // Without a .flatpak-info file, the unit name decides.
  write("11/cgroup", "0::/user.slice/app.slice/app-gnome-org.example.Meet-2.scope\n");
  write("12/cgroup", "0::/user.slice/session-2.scope\n");
  EXPECT_EQ(AppId::forPid(10, proc.path()), "us.zoom.Zoom.Real");
  EXPECT_EQ(AppId::forPid(11, proc.path()), "org.example.Meet");
  EXPECT_EQ(AppId::forPid(12, proc.path()), std::nullopt);
  EXPECT_EQ(AppId::forPid(13, proc.path()), std::nullopt);  // gone
  EXPECT_EQ(AppId::forPid(0, proc.path()), std::nullopt);
}

TEST(AppIdTest, ExecutableAndDesktopName) {
  auto self = AppId::executablePath(getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(AppId::executablePath(-1), std::nullopt);

  // GIO reads the data folders once, at its first lookup: this test's.
  test::TempDir data;
  // The folder and the desktop file must be in place before the first lookup. The id is the file
  // name without ".desktop".
  std::filesystem::create_directories(data.file("applications"));
  std::ofstream(data.file("applications/org.example.Meet.desktop"))
      << "[Desktop Entry]\nType=Application\nName=Example Meet\nExec=true\n";
  setenv("XDG_DATA_DIRS", data.path().c_str(), 1);
  // This folder does not exist, so desktop files in the user's own data folder cannot answer
  // instead.
  setenv("XDG_DATA_HOME", data.file("none").c_str(), 1);
  EXPECT_EQ(AppId::desktopName("org.example.Meet"), "Example Meet");
  EXPECT_EQ(AppId::desktopName("no.such.application.for.tests"), std::nullopt);
}

}  // namespace
}  // namespace qh
