// A private Evolution Data Server for tests: its own session bus, HOME and XDG folders, a
// source registry and a calendar factory, with local calendars made from .ics files.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace qh::test {

class EdsServer {
 public:
  struct Calendar {
    std::string uid;  // the .source file's name
    std::string displayName;
    std::string emailAddress;           // [Local Backend] EmailAddress: the user's address here
    std::vector<std::string> icsFiles;  // merged into the calendar's calendar.ics
  };
  struct Options {
    std::vector<Calendar> calendars;
    std::vector<std::string> identityAddresses;  // enabled mail identities
    bool disablePersonalCalendar = false;        // the registry's built-in local calendar
    bool startRegistry = true;
    bool startFactory = true;
    std::string timeZone = "UTC";
    // Bus names that clients may not send to (the bus answers AccessDenied).
    std::vector<std::string> deniedNames;
  };

  explicit EdsServer(const Options& options);
  ~EdsServer();  // stops what it started, by pid, newest first
  EdsServer(const EdsServer&) = delete;
  EdsServer& operator=(const EdsServer&) = delete;

  // Empty when everything started; else why not (the test skips with it).
  const std::string& failure() const { return failure_; }
  // The environment for programs that should use this server.
  std::map<std::string, std::string> env() const;
  // The log of the started services (standard output and error).
  std::string log() const;

  // A program this fixture needs that is not installed (the test skips, naming it).
  static std::optional<std::string> missingProgram();

 private:
  pid_t start(const std::vector<std::string>& argv);
  bool waitForName(const std::string& name);

  TempDir dir_;
  std::string busAddress_;
  std::string timeZone_;
  std::vector<pid_t> pids_;
  std::string failure_;
};

}  // namespace qh::test
