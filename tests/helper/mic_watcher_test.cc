/*
 * Drives the microphone watcher with a scripted platform and compares the mic-users events it
 * writes. The tests change the fake's streams, ids, paths and windows under its mutex, run a poll
 * with pollNow() or the watcher's own timer, and then drain the events that the callback
 * collected. A fixed clock makes whole event lines comparable as text. Two tests call the MicUsers
 * filter and sort directly, and the last ones cover the timer's period and the silence after
 * stop().
 */
#include "helper/mic_watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace qh {
namespace {

using namespace std::chrono_literals;

// Scripted platform: what the next poll sees; every field may change between polls.
struct FakePlatform : CaptureStreamLister, ProcessInfo, WindowList {
  // An empty optional stands for a sound server that cannot be reached, while an empty vector is a
  // server without streams. The counter lets the period test measure how often the timer really
  // polls.
  std::optional<std::vector<CaptureStream>> captureStreams() override {
    std::lock_guard lock(mutex);
    ++streamPolls;
    return streams;
  }
  // Lookups that find nothing are counted too, so a test can tell whether a miss was remembered or
  // asked for again.
  std::optional<std::string> appId(int32_t pid) override {
    std::lock_guard lock(mutex);
    ++idLookups;
    auto it = ids.find(pid);
    return it == ids.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> applicationName(const std::string& id) override {
    std::lock_guard lock(mutex);
    auto it = names.find(id);
    return it == names.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> executablePath(int32_t pid) override {
    std::lock_guard lock(mutex);
    auto it = paths.find(pid);
    return it == paths.end() ? std::nullopt : std::optional(it->second);
  }
  // An empty filter lets every window through. Otherwise the owner's process id decides, and the
  // filter is called once per window, also when several windows share an owner.
  std::optional<std::vector<WindowInfo>> windows(const OwnerFilter& wanted) override {
    std::optional<std::vector<WindowInfo>> all;
    {
      // The mutex is not recursive: if it were still held while the filter called appId(), the
      // same thread would lock it twice and deadlock. The list is therefore copied out first and
      // filtered from the copy.
      std::lock_guard lock(mutex);  // not held while the filter asks for application ids
      all = windowList;
    }
    if (!all) return std::nullopt;
    std::vector<WindowInfo> out;
    for (const auto& w : *all) {
      if (!wanted || wanted(w.ownerPid)) out.push_back(w);
    }
    return out;
  }

  std::mutex mutex;
  // Starts as a reachable server with no streams; a test has to reset it to get the unreachable
  // case.
  std::optional<std::vector<CaptureStream>> streams = std::vector<CaptureStream>{};
  std::map<int32_t, std::string> ids, paths;
  std::map<std::string, std::string> names;
  std::optional<std::vector<WindowInfo>> windowList;  // nothing: no display
  int streamPolls = 0;
  int idLookups = 0;
};

// A plain running microphone stream: it belongs to a client, has no application id, is not corked
// and does not read a monitor source.
CaptureStream stream(int32_t pid) { return {true, pid, std::nullopt, false, false}; }

WindowInfo window(int32_t pid, const std::string& title, bool onScreen = true,
                  int64_t layer = WindowLayer::normal) {
  WindowInfo w;
  w.ownerPid = pid;
  w.title = title;
  w.onScreen = onScreen;
  w.layer = layer;
  return w;
}

// Holds one fake platform, one watcher and the events that watcher wrote. The callback can run on
// the watcher's thread, so the events have their own mutex, separate from the one that guards the
// fake.
class MicWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakePlatform>();
    watcher = make(3600000);  // no timer ticks in the test: polls come from pollNow()
  }
  // The event fields are declared after the watcher and so are destroyed before it. Stopping here
  // ends the callbacks that use them while they still exist.
  void TearDown() override { watcher->stop(); }

  std::shared_ptr<MicWatcher> make(int64_t intervalMs) {
    // The one fake fills all three platform roles, so a single change() can alter streams, names
    // and windows together between two polls.
    auto w = MicWatcher::create(
        intervalMs, {fake, fake, fake},
        [this](const nlohmann::ordered_json& event) {
          std::lock_guard lock(eventsMutex);
          events_.push_back(event.dump());
          eventsChanged.notify_all();
        },
        /*ownPid=*/777);
    // This instant is 2025-03-04T09:00:01.250Z, the time written in kAt. With it frozen, two
    // events differ in text only when their processes differ.
    w->setClock([] { return std::chrono::system_clock::time_point(1741078801250ms); });
    return w;
  }
  // Applies the edit under the fake's mutex, so that a poll on the timer thread sees the state
  // before or after it and not half of it.
  template <class F>
  void change(F&& f) {
    std::lock_guard lock(fake->mutex);
    f(*fake);
  }
  // Takes the events out as well as returning them, so the next call shows just what was written
  // since.
  std::vector<std::string> takeEvents() {
    std::lock_guard lock(eventsMutex);
    return std::exchange(events_, {});
  }
  // Returns false on a timeout and leaves the events in place; a test still has to take them.
  bool waitForEvents(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(eventsMutex);
    return eventsChanged.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

  std::shared_ptr<FakePlatform> fake;
  std::shared_ptr<MicWatcher> watcher;
  std::mutex eventsMutex;
  std::condition_variable eventsChanged;
  std::vector<std::string> events_;
};

// The start of an event without its opening brace, which the expectations put in front of it.
const std::string kAt = R"("type":"mic-users","at":"2025-03-04T09:00:01.250Z")";

// The expected list keeps the order in which the streams came in; sorting is a separate step. For
// process 30 the first stream's id wins over the second's, and the two streams without a usable
// process id merge into one user with id 0, whose application id is dropped.
TEST(MicUsers, KeepsOnlyStreamsRecordingAMicrophone) {
  using P = MicUsers::InputProcess;
  const std::vector<CaptureStream> streams = {
      {true, 30, "org.rec", false, false},   {true, 31, {}, true, false},  // corked: paused
      {true, 32, {}, false, true},            // on a monitor source: system audio, not the mic
      {false, {}, {}, false, false},          // the server's own remap or loopback
      {true, 777, {}, false, false},          // this process
      {true, {}, "org.anon", false, false},   // no process id: the anonymous user
      {true, 0, {}, false, false},            // ... once only
      {true, 30, "org.other", false, false},  // a second stream of the same process
      {true, 12, {}, false, false},
  };
  EXPECT_EQ(MicUsers::inputProcesses(streams, 777),
            (std::vector<P>{{30, "org.rec"}, {0, {}}, {12, {}}}));
}

// Equal keys keep their input order. Among the users with pid 30, "a" and "b" move to the front,
// while the two spellings of é compare equal and stay precomposed first, as they were given. A
// bytewise comparison would put the decomposed form, which starts with a plain "e", before the
// other.
TEST(MicUsers, SortsByPidThenCanonicalName) {
  std::vector<MicUser> users = {{30, {}, "b", {}, {}},       {-1, {}, "neg", {}, {}},
                                {30, {}, "\u00e9", {}, {}},   // é precomposed
                                {30, {}, "e\u0301", {}, {}},  // é decomposed: equal, stays after
                                {30, {}, "a", {}, {}},       {2, {}, "z", {}, {}}};
  MicUsers::sort(users);
  std::vector<std::string> names;
  for (auto& u : users) names.push_back(u.name);
  EXPECT_EQ(names, (std::vector<std::string>{"neg", "z", "a", "b", "\u00e9", "e\u0301"}));
}

// The first event is written even though nobody uses the microphone, so a reader learns the
// initial state. The two polls after it see the same empty list and write nothing.
TEST_F(MicWatcherTest, FirstPollAlwaysWritesThenOnlyChanges) {
  watcher->start();
  ASSERT_TRUE(waitForEvents(1, 5s));
  watcher->pollNow();
  watcher->pollNow();
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"{" + kAt + R"(,"processes":[]})"}));

  change([](FakePlatform& f) {
    f.streams->push_back(stream(4242));
    f.paths[4242] = "/usr/bin/parec";
  });
  watcher->pollNow();
  // Going back to nobody is a change like any other and is written once; the second of the two
  // polls stays silent.
  change([](FakePlatform& f) { f.streams->clear(); });
  watcher->pollNow();
  watcher->pollNow();
  EXPECT_EQ(
      takeEvents(),
      (std::vector<std::string>{
          "{" + kAt + R"(,"processes":[{"pid":4242,"name":"parec","path":"/usr/bin/parec"}]})",
          "{" + kAt + R"(,"processes":[]})"}));
}

// Covers the order of the name sources: the name known for the application id, then the last part
// of the executable path, then "pid 60" built from the number. The anonymous user is called
// "unknown". Members without a value are left out, and the processes come out by rising pid
// although they were added as 50, 40, 60 and anonymous.
TEST_F(MicWatcherTest, DescribesProcesses) {
  change([](FakePlatform& f) {
    // Named by its desktop file; the process's own id wins over the stream's.
    f.streams->push_back({true, 50, "stream.id", false, false});
    f.ids[50] = "org.gnome.Meet";
    f.names["org.gnome.Meet"] = "Meet";
    f.paths[50] = "/app/bin/meet";
    // Only the stream's id, which has no desktop file: named by the executable.
    f.streams->push_back({true, 40, "vendor.rec", false, false});
    f.paths[40] = "/opt/rec/recorder";
    // Nothing known at all.
    f.streams->push_back(stream(60));
    // Anonymous.
    f.streams->push_back({true, {}, "x", false, false});
  });
  watcher->pollNow();
  EXPECT_EQ(
      takeEvents(),
      (std::vector<std::string>{
          "{" + kAt + R"(,"processes":[)" + R"({"pid":0,"name":"unknown"},)" +
          R"({"pid":40,"bundleId":"vendor.rec","name":"recorder","path":"/opt/rec/recorder"},)" +
          R"({"pid":50,"bundleId":"org.gnome.Meet","name":"Meet","path":"/app/bin/meet"},)" +
          R"({"pid":60,"name":"pid 60"}]})"}));
}

// One process has windows and the other has none, which separates three outcomes: a list with
// titles, an empty list, and no windows member at all when there is no display to ask. A change in
// the windows alone is enough for a new event, although the processes stay the same.
TEST_F(MicWatcherTest, ReportsWindowTitlesAndTheirChanges) {
  change([](FakePlatform& f) {
    f.streams->push_back(stream(10));
    f.streams->push_back(stream(20));
    f.paths[10] = "/usr/bin/meet";
    f.paths[20] = "/usr/bin/rec";
    // The title is cleaned to "Weekly sync": its outer spaces go and the tab becomes one space.
    // The tooltip drops out because of its layer, and "Other" because process 11 does not record.
    f.windowList = std::vector<WindowInfo>{window(10, " Weekly\tsync "),
                                           window(10, "Tooltip", true, WindowLayer::menu),
                                           window(11, "Other")};
  });
  watcher->pollNow();
  change([](FakePlatform& f) { (*f.windowList)[0].title = "Weekly sync 2"; });
  watcher->pollNow();
  // A window that leaves the screen is still reported, with the state "hidden" beside its title.
  change([](FakePlatform& f) { (*f.windowList)[0].onScreen = false; });
  watcher->pollNow();
  change([](FakePlatform& f) { f.windowList.reset(); });  // the display went away
  watcher->pollNow();
  // Both process objects are left open, so that line() can add the windows member before it closes
  // them.
  const std::string rec = R"({"pid":20,"name":"rec","path":"/usr/bin/rec")";
  const std::string meet = R"({"pid":10,"name":"meet","path":"/usr/bin/meet")";
  auto line = [&](const std::string& meetWindows, const std::string& recWindows) {
    return "{" + kAt + ",\"processes\":[" + meet + meetWindows + "}," + rec + recWindows + "}]}";
  };
  const std::vector<std::string> expected = {
      line(R"(,"windows":[{"title":"Weekly sync"}])", R"(,"windows":[])"),
      line(R"(,"windows":[{"title":"Weekly sync 2"}])", R"(,"windows":[])"),
      line(R"(,"windows":[{"title":"Weekly sync 2","state":"hidden"}])", R"(,"windows":[])"),
      line("", ""),
  };
  EXPECT_EQ(takeEvents(), expected);
}

// Process 31 has no window of its own, but it shares its application id with process 30, whose two
// windows are reported for it in list order. The editor's owner has no id at all and must not
// match.
TEST_F(MicWatcherTest, MatchesWindowsOfTheSameApplicationInOtherProcesses) {
  change([](FakePlatform& f) {
    // A browser's audio process captures; its windows belong to the main process.
    f.streams->push_back(stream(31));
    f.ids[31] = "org.chromium.Chromium";
    f.ids[30] = "org.chromium.Chromium";
    f.windowList = std::vector<WindowInfo>{window(30, "Meet - Weekly"), window(30, "Inbox"),
                                           window(29, "Editor")};
  });
  watcher->pollNow();
  const auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("windows":[{"title":"Meet - Weekly"},{"title":"Inbox"}])"),
            std::string::npos)
      << events[0];
  // Owner ids are looked up once per process: 31 for the user, then 30 and 29; a later poll
  // of the same processes reads nothing again.
  EXPECT_EQ(fake->idLookups, 3);
  watcher->pollNow();
  // The count stays at 3 although process 29 has no id, so a failed lookup is remembered like a
  // successful one.
  EXPECT_EQ(fake->idLookups, 3);
}

// With nobody recording, window owners have nothing to be matched with, so even an open window
// must not cost an id lookup.
TEST_F(MicWatcherTest, NoWindowLookupsWithoutUsers) {
  change([](FakePlatform& f) { f.windowList = std::vector<WindowInfo>{window(30, "Meet")}; });
  watcher->pollNow();
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"{" + kAt + R"(,"processes":[]})"}));
  EXPECT_EQ(fake->idLookups, 0);
}

// A failed listing is treated as an empty one: the first event is still written, and a stream that
// appears once the server answers is reported as usual.
TEST_F(MicWatcherTest, UnreachableServerMeansNoUsers) {
  change([](FakePlatform& f) { f.streams.reset(); });
  watcher->pollNow();
  change([](FakePlatform& f) { f.streams = std::vector<CaptureStream>{stream(5)}; });
  watcher->pollNow();
  const auto events = takeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "{" + kAt + R"(,"processes":[]})");
  EXPECT_NE(events[1].find(R"("pid":5)"), std::string::npos);
}

// The mode follows from whether the stream listing succeeds. It is written to stderr and not as an
// event, once at the start and then just when it differs from the last one, so the two successful
// polls in a row give a single line.
TEST_F(MicWatcherTest, ModeIsWrittenAsTheWatchStartsAndOnEveryChange) {
  change([](FakePlatform& f) { f.streams.reset(); });
  // Capturing has to begin before start(), because the first mode line is written as the watch
  // begins.
  testing::internal::CaptureStderr();
  watcher->start();
  ASSERT_TRUE(waitForEvents(1, 5s));
  change([](FakePlatform& f) { f.streams = std::vector<CaptureStream>{}; });
  watcher->pollNow();
  watcher->pollNow();
  change([](FakePlatform& f) { f.streams.reset(); });
  watcher->pollNow();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[quillon-helper] watch mode: device-busy fallback\n"
            "[quillon-helper] watch mode: per-process\n"
            "[quillon-helper] watch mode: device-busy fallback\n");
}

TEST_F(MicWatcherTest, PeriodHasAFloorOf100Ms) {
  // These watchers are never started, so they add nothing to the poll count measured below.
  EXPECT_EQ(make(50)->interval(), 100ms);
  EXPECT_EQ(make(250)->interval(), 250ms);
  // The largest accepted value must not overflow the timer's deadline arithmetic.
  const auto longest = make(std::numeric_limits<int64_t>::max())->interval();
  EXPECT_GE(longest, std::chrono::hours(24 * 365));
  // Written as a subtraction from the maximum because now + longest could itself overflow, which
  // is the very thing being ruled out.
  EXPECT_LT(std::chrono::steady_clock::now().time_since_epoch(),
            std::chrono::steady_clock::duration::max() - longest);

  // Polls really come at that period: in 1 s, about 10 polls, never the 20 of 50 ms.
  auto fast = make(50);
  fast->start();
  // One second holds about ten periods of 100 ms. The lower limit of 3 leaves room for a busy
  // machine, while the upper limit of 13 is still clearly below the 20 polls that a 50 ms period
  // would give.
  std::this_thread::sleep_for(1s);
  fast->stop();
  int polls;
  {
    std::lock_guard lock(fake->mutex);
    polls = fake->streamPolls;
  }
  EXPECT_GE(polls, 3);
  EXPECT_LE(polls, 13);
}

TEST_F(MicWatcherTest, NothingIsWrittenAfterStop) {
  auto fast = make(100);
  fast->start();
  ASSERT_TRUE(waitForEvents(1, 5s));
  fast->stop();
  fast->stop();  // twice is harmless
  // Drops what was written before the stop, so that anything found later must have come after it.
  takeEvents();
  // Gives a poll something new to write; without this change a watcher that kept running would
  // also stay silent and the test would pass for the wrong reason. The 300 ms that follow cover
  // about three periods.
  change([](FakePlatform& f) { f.streams->push_back(stream(9)); });
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(takeEvents().empty());
}

}  // namespace
}  // namespace qh
