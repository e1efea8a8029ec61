// The screen-cast portal's restore token, kept per user so that the desktop asks once and later
// recordings start without a dialog: $XDG_STATE_HOME/quillon-helper/screencast-restore-token
// (XDG_STATE_HOME defaults to ~/.local/state), readable by the user only. Like ssh with its
// folder, the store uses the folder only when it is no link, is the user's own and cannot be
// written by others: a grant kept where others could replace it would not be the user's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qh::portal {

class RestoreTokenStore {
 public:
  // The token files: the screen's grant, and the window's (a grant of its own).
  static constexpr const char* kScreenFile = "screencast-restore-token";
  static constexpr const char* kWindowFile = "screencast-window-restore-token";

  // The user's store of `name`, found from XDG_STATE_HOME and HOME. Nothing when neither names
  // a folder.
  static std::optional<RestoreTokenStore> forUser(const char* name = kScreenFile);
  explicit RestoreTokenStore(std::filesystem::path file) : file_(std::move(file)) {}

  // What makes the folder unfit to keep a grant in ("the folder ... is a symbolic link"), or
  // nothing when it is fit or does not exist yet.
  std::optional<std::string> folderProblem() const;
  // The stored token; nothing when there is none, when the folder is unfit, or when the file
  // is not a plain file of this user's, or does not hold one token.
  std::optional<std::string> load() const;
  // Replaces the stored token at once (a new file renamed over the old one), creating the
  // folder (mode 0700) when needed; the file is mode 0600. Throws std::runtime_error with the
  // failing call and its reason, or with the folder's problem.
  void save(const std::string& token) const;
  // Removes the stored token; a missing one is not an error, an unfit folder is.
  void clear() const;

  const std::filesystem::path& file() const { return file_; }

  // A token the portal can have issued: 1 to 512 printable ASCII characters, no spaces.
  static bool plausible(const std::string& token);

 private:
  std::filesystem::path file_;
};

}  // namespace qh::portal
