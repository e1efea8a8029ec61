/*
 * Runs the store against real files: the path it picks, the modes it creates, the contents it
 * accepts and the folders it turns down. A refused load shows up as nullopt, while a refused save
 * or clear throws std::runtime_error, so the tests compare values for the one and catch exceptions
 * for the other. Tests that touch the disk work in a temporary folder of their own; the path test
 * changes nothing but the environment and puts it back.
 */
#include "platform/portal/restore_token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "tests/support/subprocess.h"

namespace qh::portal {
namespace {

// Sets (or, with nullopt, removes) environment variables for one scope.
class ScopedEnv {
 public:
  // The map keeps two cases apart: "" sets the variable to an empty string, while nullopt removes
  // it.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // Copied into a string at once, because the pointer from getenv may no longer be valid after
      // the setenv or unsetenv below.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  // A variable that was unset before is removed again, not left behind as an empty string.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  // Values from before the constructor ran; nullopt marks a variable that did not exist.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(RestoreTokenStoreTest, UserFileFollowsXdgStateHomeThenHome) {
  const std::string suffix = "quillon-helper/screencast-restore-token";
  struct Case {
    std::optional<std::string> stateHome;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/state", "/home/ann", "/srv/state/" + suffix},
      {std::nullopt, "/home/ann", "/home/ann/.local/state/" + suffix},
      {"", "/home/ann", "/home/ann/.local/state/" + suffix},
      // A relative value is ignored, as the base-directory rules say.
      {"state", "/home/ann", "/home/ann/.local/state/" + suffix},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case starts from the original environment.
    ScopedEnv env({{"XDG_STATE_HOME", c.stateHome}, {"HOME", c.home}});
    auto store = RestoreTokenStore::forUser();
    // Stops here when no path could be chosen, since the next line dereferences the result.
    ASSERT_TRUE(store);
    EXPECT_EQ(store->file(), c.expected) << c.stateHome.value_or("(unset)");
  }
}

TEST(RestoreTokenStoreTest, SaveCreatesPrivateFolderAndFileAndLoadReadsItBack) {
  test::TempDir dir;
  const std::filesystem::path file = dir.file("state/quillon-helper/screencast-restore-token");
  RestoreTokenStore store(file);
  EXPECT_EQ(store.load(), std::nullopt);
  // With a mask of 0, a file created with mode 0666 would stay 0666 and fail the check below, so
  // the private modes have to come from the store itself.
  const mode_t oldMask = umask(0);  // the modes must not depend on the caller's umask
  store.save("7c2f3e0a-1b2c-4d5e-8f90-a1b2c3d4e5f6");
  umask(oldMask);
  EXPECT_EQ(store.load(), "7c2f3e0a-1b2c-4d5e-8f90-a1b2c3d4e5f6");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The file exists by now, so this covers replacing a token as opposed to creating one.
  store.save("second-token");
  EXPECT_EQ(store.load(), "second-token");
  // Nothing but the token is left in the folder.
  size_t entries = 0;
  // The iterator leaves out "." and "..", so a count of 1 means the token file alone; a leftover
  // temporary file would make it 2.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1u);
  store.clear();
  EXPECT_EQ(store.load(), std::nullopt);
  store.clear();  // already gone: fine
}

TEST(RestoreTokenStoreTest, LoadRefusesWhatIsNotOneTokenInAPlainFile) {
  test::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a store reads it.
    std::ofstream(dir.file(name), std::ios::binary) << text;
    return RestoreTokenStore(dir.file(name));
  };
  EXPECT_EQ(write("empty", "").load(), std::nullopt);
  EXPECT_EQ(write("spaces", "two words\n").load(), std::nullopt);
  EXPECT_EQ(write("lines", "one\ntwo\n").load(), std::nullopt);
  // Each character is acceptable by itself, so the length is what gets this one refused.
  EXPECT_EQ(write("huge", std::string(100000, 'a')).load(), std::nullopt);
  EXPECT_EQ(write("control", "abc\x01").load(), std::nullopt);
  // One trailing newline is tolerated and stripped, unlike the inner newline of "lines".
  EXPECT_EQ(write("plain", "abc-123\n").load(), "abc-123");
  // A link is not followed, wherever it points.
  ASSERT_EQ(symlink(dir.file("plain").c_str(), dir.file("link").c_str()), 0);
  // The target is the "plain" file that has just loaded, so the refusal can come from the link
  // alone.
  EXPECT_EQ(RestoreTokenStore(dir.file("link")).load(), std::nullopt);
  std::filesystem::create_directory(dir.file("folder"));
  EXPECT_EQ(RestoreTokenStore(dir.file("folder")).load(), std::nullopt);
}

TEST(RestoreTokenStoreTest, SaveFailsWithTheReasonAndLeavesTheOldToken) {
  test::TempDir dir;
  std::ofstream(dir.file("blocker")) << "x";
  // The token's parent is a plain file, so the folder cannot be made and the error names that
  // parent, not the token file.
  RestoreTokenStore blocked(dir.file("blocker/screencast-restore-token"));
  try {
    blocked.save("token");
    FAIL() << "saved under a plain file";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "mkdir " + dir.file("blocker") + " failed (Not a directory)");
  }
  RestoreTokenStore store(dir.file("token"));
  store.save("old-token");
  // The spaces make this an invalid token; it has to be rejected before the stored one is
  // replaced.
  EXPECT_THROW(store.save("not a token"), std::runtime_error);
  EXPECT_EQ(store.load(), "old-token");
}

// As ssh with its folder: a grant is neither read from nor written to a folder that is a link,
// is another user's, or can be written by others, and the store says what is wrong.
TEST(RestoreTokenStoreTest, AFolderOthersCouldChangeIsNeitherReadNorWritten) {
  test::TempDir dir;
  const std::string good = dir.file("good");
  // Saving also creates the folder "good", which the cases below link to or copy.
  RestoreTokenStore(good + "/token").save("kept-token");
  struct Case {
    std::string name;
    // Called inside the loop, so the references the lambdas capture must still be alive there; dir
    // and good both outlive the vector.
    std::function<std::string()> make;  // makes the folder, returns its path
    std::string fault;
  };
  std::vector<Case> cases = {
      {"link",
       [&] {
         const std::string link = dir.file("link");
         // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
         // lambda that returns a string.
         EXPECT_EQ(symlink(good.c_str(), link.c_str()), 0);
         return link;
       },
       "is a symbolic link"},
      {"world-writable",
       [&] {
         const std::string open = dir.file("open");
         // The copy brings the token file along, so a nullopt from load below is due to the folder
         // and not to a missing token.
         std::filesystem::copy(good, open);
         // Set with chmod after the copy, as the umask does not affect chmod.
         EXPECT_EQ(chmod(open.c_str(), 0777), 0);
         return open;
       },
       "can be written by others (mode 0777)"},
      {"group-writable",
       [&] {
         const std::string shared = dir.file("shared");
         std::filesystem::copy(good, shared);
         EXPECT_EQ(chmod(shared.c_str(), 0770), 0);
         return shared;
       },
       "can be written by others (mode 0770)"},
  };
  // Only root can hand a folder to another user.
  if (geteuid() == 0) {
    cases.push_back({"foreign",
                     [&] {
                       const std::string foreign = dir.file("foreign");
                       std::filesystem::copy(good, foreign);
                       EXPECT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
                       return foreign;
                     },
                     "is owned by uid 65534, not by this user (uid 0)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = c.make();
    RestoreTokenStore store(folder + "/token");
    const std::string problem = "the folder " + folder + " " + c.fault;
    // The same sentence is expected from folderProblem and from the exception save throws.
    EXPECT_EQ(store.folderProblem(), problem);
    EXPECT_EQ(store.load(), std::nullopt);
    try {
      store.save("new-token");
      ADD_FAILURE() << "saved into " << folder;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), problem);
    }
    // Removing a token is refused too, although clear accepts a file that is already gone.
    EXPECT_THROW(store.clear(), std::runtime_error);
  }
  // The folder the link points to was not touched.
  EXPECT_EQ(RestoreTokenStore(good + "/token").load(), "kept-token");
  // A private folder of the user's, and one that does not exist yet, are fine.
  EXPECT_EQ(RestoreTokenStore(good + "/token").folderProblem(), std::nullopt);
  EXPECT_EQ(RestoreTokenStore(dir.file("new/token")).folderProblem(), std::nullopt);
}

}  // namespace
}  // namespace qh::portal
