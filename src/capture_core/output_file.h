// An output file of a recording (the WAV, the MP4): opened without harming what is at its path,
// and held against other recordings by an advisory lock for as long as the value lives.
#pragma once

#include <filesystem>

#include "base/unique_fd.h"
#include "capture_core/wav_file.h"

namespace qh {

class OutputFile {
 public:
  // The description of a file another recording holds.
  static constexpr const char* kInUse = "in use by another recording";

  // Opens `path` for writing, creating it when missing, and changes nothing in it. Throws
  // FileError: "not a regular file" for anything else at the path (a folder, a FIFO, a device,
  // also behind a symbolic link), kInUse when another recording holds it, else the system's
  // reason. A FIFO never blocks the open. The in-use error has errorNumber EBUSY.
  static OutputFile open(const std::filesystem::path& path);
  // A new file with no name yet in the folder of `path` (O_TMPFILE), locked like the others;
  // publish() gives it that name. Throws FileError.
  static OutputFile unnamedBeside(const std::filesystem::path& path);
  // Removes the hidden name publish() uses beside `path` when a crash left a file there and no
  // recording holds it.
  static void removeStaleFinish(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept = default;
  OutputFile& operator=(OutputFile&& other) noexcept = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() = default;

  // The descriptor to write with; -1 once closed for writing.
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Nothing was at the path before open().
  bool created() const { return created_; }

  // Cuts the file to `length` bytes (empties it by default) and writes on from there. Throws
  // FileError.
  void truncate(int64_t length = 0);
  // Syncs and closes the descriptor to write with; the lock stays until the value goes.
  // Throws FileError.
  void closeForWriting();
  // An unnamed file: syncs it and puts it at its path in one step, replacing what is there
  // (through a hidden name beside it that lives only between two calls). Throws FileError.
  void publish();
  // A file this value created and nothing was written to: removed again, so that a recording
  // whose video never started leaves no empty file behind. Does nothing otherwise.
  void removeIfUnused() noexcept;

 private:
  OutputFile(std::filesystem::path path, int fd, bool created, bool unnamed)
      : path_(std::move(path)), fd_(fd), created_(created), unnamed_(unnamed) {}
  // The descriptor that is open: the one to write with, else the lock's.
  int openFd() const { return fd_.valid() ? fd_.get() : lock_.get(); }

  std::filesystem::path path_;
  UniqueFd fd_;
  UniqueFd lock_;  // a duplicate of fd_ that holds the lock after closeForWriting()
  bool created_ = false;
  bool unnamed_ = false;
};

}  // namespace qh
