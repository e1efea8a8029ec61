#include "capture_core/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/support/subprocess.h"

namespace qh {
namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string errorOf(const std::string& path) {
  try {
    OutputFile::open(path);
  } catch (const FileError& e) {
    return e.what();
  }
  return "opened";
}

// Whatever is at the path that is no regular file is refused without being touched, also
// behind a symbolic link.
TEST(OutputFile, AnythingButARegularFileIsRefusedUntouched) {
  test::TempDir dir;
  const std::string folder = dir.file("folder"), fifo = dir.file("fifo");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(folder.c_str(), dir.file("to-folder").c_str()), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), dir.file("to-fifo").c_str()), 0);
  for (const std::string& path :
       {folder, fifo, dir.file("to-folder"), dir.file("to-fifo"), std::string("/dev/null")}) {
    EXPECT_EQ(errorOf(path), path + ": not a regular file");
  }
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// One recording per file: a second open is refused and changes nothing, also once the first
// has closed its file for writing (its result is still being made), and succeeds once the
// first is gone.
TEST(OutputFile, ASecondRecordingOfTheSameFileIsRefused) {
  test::TempDir dir;
  const std::string path = dir.file("rec.wav");
  writeText(path, "old");
  {
    OutputFile first = OutputFile::open(path);
    EXPECT_FALSE(first.created());
    EXPECT_EQ(readText(path), "old") << "opening changes nothing";
    first.truncate();
    ASSERT_EQ(::write(first.fd(), "new", 3), 3);
    EXPECT_EQ(errorOf(path), path + ": in use by another recording");
    ASSERT_EQ(::symlink(path.c_str(), dir.file("link").c_str()), 0);
    EXPECT_EQ(errorOf(dir.file("link")), dir.file("link") + ": in use by another recording");
    first.closeForWriting();
    EXPECT_EQ(errorOf(path), path + ": in use by another recording");
    EXPECT_EQ(readText(path), "new");
  }
  EXPECT_EQ(errorOf(path), "opened");
  EXPECT_EQ(readText(path), "new");
}

TEST(OutputFile, AnUnusedFileThatWasCreatedIsRemovedAgain) {
  test::TempDir dir;
  const std::string fresh = dir.file("fresh.mp4"), old = dir.file("old.mp4");
  writeText(old, "");
  {
    OutputFile a = OutputFile::open(fresh), b = OutputFile::open(old);
    EXPECT_TRUE(a.created());
    a.removeIfUnused();
    b.removeIfUnused();
  }
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_TRUE(std::filesystem::exists(old)) << "not ours to remove";
  {
    OutputFile written = OutputFile::open(fresh);
    ASSERT_EQ(::write(written.fd(), "x", 1), 1);
    written.removeIfUnused();
  }
  EXPECT_EQ(readText(fresh), "x");
}

// The finished copy replaces the file in one step and stays held; a copy a crash left under
// the hidden name is removed by the next recording, one being finished is not.
TEST(OutputFile, AnUnnamedFileIsPublishedInOneStepAndAStaleOneIsRemoved) {
  test::TempDir dir;
  const std::string path = dir.file("call.mp4"), hidden = path + ".faststart";
  writeText(path, "fragmented");
  {
    OutputFile copy = OutputFile::unnamedBeside(path);
    ASSERT_EQ(::write(copy.fd(), "finished", 8), 8);
    EXPECT_EQ(readText(path), "fragmented");
    copy.publish();
    EXPECT_EQ(readText(path), "finished");
    EXPECT_FALSE(std::filesystem::exists(hidden));
    EXPECT_EQ(errorOf(path), path + ": in use by another recording");
  }
  writeText(hidden, "left by a crash");
  OutputFile::removeStaleFinish(path);
  EXPECT_FALSE(std::filesystem::exists(hidden));

  writeText(hidden, "being finished");
  {
    OutputFile holder = OutputFile::open(hidden);
    OutputFile::removeStaleFinish(path);
    EXPECT_TRUE(std::filesystem::exists(hidden));
  }
  ASSERT_EQ(::unlink(hidden.c_str()), 0);
  ASSERT_EQ(::mkfifo(hidden.c_str(), 0600), 0);
  OutputFile::removeStaleFinish(path);
  EXPECT_TRUE(std::filesystem::exists(hidden)) << "only a regular file is removed";
}

}  // namespace
}  // namespace qh
