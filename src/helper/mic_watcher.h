// Who is capturing from the microphone, polled; one `mic-users` event whenever that changes.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/dispatch.h"
#include "capture_core/window_titles.h"
#include "platform/capture_streams.h"
#include "platform/process_info.h"
#include "platform/window_list.h"

namespace qh {

struct MicUser {
  int32_t pid = 0;
  std::optional<std::string> appId;
  std::string name;
  std::optional<std::string> path;
  // Absent: window information unavailable. Each keeps what is reported of it, its cleaned
  // title and whether it is on screen ("state":"hidden" when not).
  std::optional<std::vector<WindowInfo>> windows;

  bool operator==(const MicUser&) const = default;
  nlohmann::ordered_json toJson() const;
};

struct MicUsersEvent {
  std::string at;
  std::vector<MicUser> processes;
  nlohmann::ordered_json toJson() const;
};

namespace MicUsers {

// A process that captures, before it is described; pid 0 is the anonymous user.
struct InputProcess {
  int32_t pid = 0;
  std::optional<std::string> streamAppId;
  bool operator==(const InputProcess&) const = default;
};

// The processes behind the streams that really record a microphone: not corked, not on a monitor
// source, not the server's own. Streams without a process id become one anonymous user; each
// process appears once, in stream order; `ownPid` never appears.
std::vector<InputProcess> inputProcesses(const std::vector<CaptureStream>& streams, int32_t ownPid);

// Sorted by pid, ties by name (code points of the NFC forms). Stable.
void sort(std::vector<MicUser>& users);

// Each user's windows from the window list (layer 0 only), titles cleaned and limited.
void attachWindows(std::vector<MicUser>& users, const std::vector<WindowInfo>& windows);

}  // namespace MicUsers

class MicWatcher : public std::enable_shared_from_this<MicWatcher> {
 public:
  using Sink = std::function<void(const nlohmann::ordered_json&)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Platform {
    std::shared_ptr<CaptureStreamLister> streams;
    std::shared_ptr<ProcessInfo> processes;
    std::shared_ptr<WindowList> windows;  // may be null: no window information
  };

  // `intervalMs` is positive; periods below 100 ms are raised to 100 ms. Events go to `sink`
  // (the emitter in the helper).
  static std::shared_ptr<MicWatcher> create(int64_t intervalMs, Platform platform, Sink sink,
                                            int32_t ownPid);
  ~MicWatcher();

  std::chrono::milliseconds interval() const { return interval_; }

  // Any thread but the queue. Polls at once, then every interval.
  void start();
  // Any thread but the queue. No event is written once it returns; a poll in progress finishes
  // first. Safe to call more than once.
  void stop();
  // Any thread but the queue: one poll now, waited for.
  void pollNow();

  // For tests and benchmarks: the time source of `at`.
  void setClock(Clock clock) { clock_ = std::move(clock); }

 private:
  MicWatcher(int64_t intervalMs, Platform platform, Sink sink, int32_t ownPid);
  void tick();
  std::vector<MicUser> perProcessUsers(const std::vector<CaptureStream>& streams);
  MicUser describe(const MicUsers::InputProcess& process);
  std::optional<std::vector<WindowInfo>> screenWindows(const std::vector<MicUser>& users);

  const std::chrono::milliseconds interval_;
  const Platform platform_;
  const Sink sink_;
  const int32_t ownPid_;
  Clock clock_;
  SerialQueue queue_{"qv.capture.watch"};
  std::unique_ptr<RepeatingTimer> timer_;
  std::atomic<bool> stopped_{false};
  // On the queue only.
  std::optional<std::vector<MicUser>> last_;
  std::optional<bool> perProcess_;
  std::vector<std::pair<MicUsers::InputProcess, MicUser>> described_;  // the last poll's users
  std::unordered_map<int32_t, std::optional<std::string>> ownerIds_;   // the last poll's owners
};

}  // namespace qh
