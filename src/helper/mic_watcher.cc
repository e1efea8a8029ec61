#include "helper/mic_watcher.h"

#include <algorithm>
#include <unordered_map>

#include "base/diagnostics.h"
#include "base/timestamp.h"
#include "base/unicode_text.h"

namespace qh {

nlohmann::ordered_json MicUser::toJson() const {
  nlohmann::ordered_json out;
  out["pid"] = pid;
  if (appId) out["bundleId"] = *appId;
  out["name"] = name;
  if (path) out["path"] = *path;
  if (windows) {
    auto list = nlohmann::ordered_json::array();
    for (const WindowInfo& window : *windows) {
      nlohmann::ordered_json entry;
      entry["title"] = window.title.value_or("");
      if (!window.onScreen) entry["state"] = "hidden";
      list.push_back(std::move(entry));
    }
    out["windows"] = std::move(list);
  }
  return out;
}

nlohmann::ordered_json MicUsersEvent::toJson() const {
  nlohmann::ordered_json out;
  out["type"] = "mic-users";
  out["at"] = at;
  auto list = nlohmann::ordered_json::array();
  for (const MicUser& user : processes) list.push_back(user.toJson());
  out["processes"] = std::move(list);
  return out;
}

namespace MicUsers {
namespace {

std::string canonical(const std::string& text) { return unicode::normalizedNfc(text); }

}  // namespace

std::vector<InputProcess> inputProcesses(const std::vector<CaptureStream>& streams,
                                         int32_t ownPid) {
  std::vector<InputProcess> out;
  for (const CaptureStream& stream : streams) {
    if (!stream.hasClient || stream.corked || stream.onMonitor) continue;
    const int32_t pid = stream.pid.value_or(0) > 0 ? *stream.pid : 0;
    if (pid != 0 && pid == ownPid) continue;
    const bool seen = std::any_of(out.begin(), out.end(), [&](auto& p) { return p.pid == pid; });
    if (seen) continue;
    out.push_back({pid, pid == 0 ? std::nullopt : stream.appId});
  }
  return out;
}

void sort(std::vector<MicUser>& users) {
  std::stable_sort(users.begin(), users.end(), [](const MicUser& a, const MicUser& b) {
    if (a.pid != b.pid) return a.pid < b.pid;
    if (a.name == b.name) return false;
    // UTF-8 byte order is code point order.
    return canonical(a.name) < canonical(b.name);
  });
}

void attachWindows(std::vector<MicUser>& users, const std::vector<WindowInfo>& windows) {
  for (MicUser& user : users) {
    std::vector<WindowInfo> reported;
    for (WindowInfo& entry : WindowTitles::entries(user.pid, user.appId, windows)) {
      // Only what the event shows, so that a window that moves is no change of the users.
      WindowInfo window;
      window.title = std::move(entry.title);
      window.onScreen = entry.onScreen;
      reported.push_back(std::move(window));
    }
    user.windows = std::move(reported);
  }
}

}  // namespace MicUsers

namespace {
// Any period is accepted; beyond about 31 years it is cut so that deadlines stay representable
// in the timer's nanoseconds instead of wrapping into a busy loop.
constexpr int64_t kLongestIntervalMs = 1'000'000'000'000;
}  // namespace

std::shared_ptr<MicWatcher> MicWatcher::create(int64_t intervalMs, Platform platform, Sink sink,
                                               int32_t ownPid) {
  std::shared_ptr<MicWatcher> watcher(
      new MicWatcher(intervalMs, std::move(platform), std::move(sink), ownPid));
  std::weak_ptr<MicWatcher> weak = watcher;
  watcher->timer_ = std::make_unique<RepeatingTimer>(watcher->queue_, watcher->interval_,
                                                     std::chrono::nanoseconds(0), [weak] {
                                                       if (auto self = weak.lock()) self->tick();
                                                     });
  return watcher;
}

MicWatcher::MicWatcher(int64_t intervalMs, Platform platform, Sink sink, int32_t ownPid)
    : interval_(std::clamp<int64_t>(intervalMs, 100, kLongestIntervalMs)),
      platform_(std::move(platform)),
      sink_(std::move(sink)),
      ownPid_(ownPid),
      clock_([] { return std::chrono::system_clock::now(); }) {}

MicWatcher::~MicWatcher() {
  if (!queue_.isCurrent()) stop();
}

void MicWatcher::start() {
  queue_.assertNotCurrent("MicWatcher::start");
  // The timer's first tick comes one period after start; the first poll is due now.
  std::weak_ptr<MicWatcher> weak = weak_from_this();
  queue_.post([weak] {
    if (auto self = weak.lock()) self->tick();
  });
  timer_->start();
}

void MicWatcher::stop() {
  queue_.assertNotCurrent("MicWatcher::stop");
  stopped_ = true;
  timer_->cancel();
  // Polls already posted see `stopped_` and return; one running now finishes before this does.
  queue_.sync([] {});
}

void MicWatcher::pollNow() {
  queue_.sync([this] { tick(); });
}

void MicWatcher::tick() {
  queue_.assertCurrent("MicWatcher::tick");
  if (stopped_) return;
  const auto streams = platform_.streams->captureStreams();
  // Per process while the sound server answers. The mode is written with the first poll, due as
  // the watch starts, and again whenever it changes: a server that is down for a while does not
  // label the whole run.
  if (perProcess_ != streams.has_value()) {
    perProcess_ = streams.has_value();
    diagnostic(*perProcess_ ? "watch mode: per-process" : "watch mode: device-busy fallback");
  }
  std::vector<MicUser> users = streams ? perProcessUsers(*streams) : std::vector<MicUser>{};
  MicUsers::sort(users);
  if (!users.empty()) {
    if (auto windows = screenWindows(users)) MicUsers::attachWindows(users, *windows);
  }
  if (last_ && *last_ == users) return;
  MicUsersEvent event{Timestamp::string(clock_()), users};
  last_ = std::move(users);
  sink_(event.toJson());
}

std::vector<MicUser> MicWatcher::perProcessUsers(const std::vector<CaptureStream>& streams) {
  // A process that keeps capturing keeps its description: its name, path and id do not change
  // while it runs, and reading them again every poll is most of a poll's cost.
  std::vector<std::pair<MicUsers::InputProcess, MicUser>> described;
  std::vector<MicUser> users;
  for (const auto& process : MicUsers::inputProcesses(streams, ownPid_)) {
    auto known = std::find_if(described_.begin(), described_.end(),
                              [&](const auto& entry) { return entry.first == process; });
    MicUser user = known != described_.end() ? known->second : describe(process);
    described.emplace_back(process, user);
    users.push_back(std::move(user));
  }
  described_ = std::move(described);
  return users;
}

MicUser MicWatcher::describe(const MicUsers::InputProcess& process) {
  MicUser user;
  user.pid = process.pid;
  if (process.pid == 0) {
    user.name = "unknown";
    return user;
  }
  ProcessInfo& info = *platform_.processes;
  user.appId = info.appId(process.pid);
  if (!user.appId || user.appId->empty()) user.appId = process.streamAppId;
  if (user.appId && user.appId->empty()) user.appId.reset();
  user.path = info.executablePath(process.pid);
  std::optional<std::string> name;
  if (user.appId) name = info.applicationName(*user.appId);
  if (name && !name->empty()) {
    user.name = std::move(*name);
  } else if (user.path && !user.path->empty()) {
    const auto slash = user.path->rfind('/');
    user.name = slash == std::string::npos ? *user.path : user.path->substr(slash + 1);
  }
  if (user.name.empty()) user.name = "pid " + std::to_string(process.pid);
  return user;
}

std::optional<std::vector<WindowInfo>> MicWatcher::screenWindows(
    const std::vector<MicUser>& users) {
  if (!platform_.windows) return std::nullopt;
  // Window owners' application ids matter only when some user has an id to match them with.
  // They are looked up once per process and kept while that process owns windows.
  const bool needOwnerIds =
      std::any_of(users.begin(), users.end(), [](const MicUser& u) { return u.appId; });
  std::unordered_map<int32_t, std::optional<std::string>> ownerIds;
  auto ownerId = [&](int32_t pid) -> std::optional<std::string> {
    if (!needOwnerIds || pid <= 0) return std::nullopt;
    if (auto it = ownerIds.find(pid); it != ownerIds.end()) return it->second;
    auto known = ownerIds_.find(pid);
    auto id = known != ownerIds_.end() ? known->second : platform_.processes->appId(pid);
    return ownerIds.emplace(pid, std::move(id)).first->second;
  };
  // Only the users' windows are read in full.
  auto wanted = [&](int32_t pid) {
    const std::optional<std::string> id = ownerId(pid);
    return std::any_of(users.begin(), users.end(), [&](const MicUser& u) {
      return WindowTitles::ownerMatches(pid, id, u.pid, u.appId);
    });
  };
  auto windows = platform_.windows->windows(wanted);
  ownerIds_ = std::move(ownerIds);
  if (!windows) return std::nullopt;
  std::vector<WindowInfo> out;
  out.reserve(windows->size());
  for (WindowInfo& window : *windows) {
    if (window.layer != WindowLayer::normal) continue;
    const auto id = ownerIds_.find(window.ownerPid);
    window.ownerAppId = id == ownerIds_.end() ? std::nullopt : id->second;
    out.push_back(std::move(window));
  }
  return out;
}

}  // namespace qh
