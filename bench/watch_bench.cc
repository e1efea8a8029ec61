// One microphone-watch poll with 20 capture streams and 200 windows.
//
// BM_WatchPoll/real: a private PulseAudio with 20 parec recorders and a private Xvfb with 200
// windows (one of them per recorder), through the real sound-server, /proc and X11 readers.
// BM_WatchPoll/fakes: the same shape from in-memory fakes, which is the watcher's own cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <thread>

#include "helper/mic_watcher.h"
#include "platform/apps/desktop_process_info.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/sound_server_capture_streams.h"
#include "platform/x11/x11_window_list.h"
#include "tests/support/sound_server.h"
#include "tests/support/x_test_client.h"
#include "tests/support/xvfb.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

// Both shapes use these counts: 20 fake streams or 20 real recorders, and 200 windows either way.
constexpr int kStreams = 20;
constexpr int kWindows = 200;

// One object plays all three readers and returns copies of its vectors, so a poll pays for copying
// the data but not for any system call to fetch it.
struct Fakes : CaptureStreamLister, ProcessInfo, WindowList {
  std::optional<std::vector<CaptureStream>> captureStreams() override { return streams; }
  std::optional<std::string> appId(int32_t pid) override {
    // Odd pids have an app id and even ones have none: 1001 gives "org.example.App1001", 1000
    // gives nullopt.
    return pid % 2 ? std::optional<std::string>("org.example.App" + std::to_string(pid))
                   : std::nullopt;
  }
  std::optional<std::string> applicationName(const std::string& id) override { return id; }
  std::optional<std::string> executablePath(int32_t pid) override {
    return "/usr/bin/app" + std::to_string(pid);
  }
  std::optional<std::vector<WindowInfo>> windows(const OwnerFilter& wanted) override {
    std::vector<WindowInfo> out;
    for (const auto& w : windowList) {
      // An empty filter accepts every window. Otherwise the owner is tested before the copy, so a
      // rejected window costs no title string.
      if (!wanted || wanted(w.ownerPid)) out.push_back(w);
    }
    return out;
  }
  std::vector<CaptureStream> streams;
  std::vector<WindowInfo> windowList;
};

// Leading, doubled and trailing blanks, a tab and U+202E (the right-to-left override) make each
// title untidy, non-ASCII text.
std::string title(int i) { return "  Meeting window\tnumber " + std::to_string(i) + " \u202e "; }

// The timed part of both whole-poll benchmarks: one pollNow() per iteration. The counters are
// constants that label the result with its load; they are not measured.
void pollLoop(benchmark::State& state, MicWatcher& watcher) {
  for (auto _ : state) watcher.pollNow();
  state.counters["streams"] = kStreams;
  state.counters["windows"] = kWindows;
}

void BM_WatchPollFakes(benchmark::State& state) {
  auto fakes = std::make_shared<Fakes>();
  for (int i = 0; i < kStreams; ++i) fakes->streams.push_back({true, 1000 + i, {}, false, false});
  for (int i = 0; i < kWindows; ++i) {
    WindowInfo w;
    w.id = static_cast<uint32_t>(i);
    // Owner pids run from 1000 to 1039, five windows each, while the streams stop at 1019. Window
    // 45 belongs to capturing pid 1005, window 25 to 1025, which has no stream.
    w.ownerPid = 1000 + i % 40;  // half of them belong to capturing processes
    w.title = title(i);
    // Windows 0, 3, 6 and so on are off screen, 67 of the 200.
    w.onScreen = i % 3 != 0;
    w.layer = i % 10 == 0 ? WindowLayer::dock : WindowLayer::normal;
    fakes->windowList.push_back(w);
  }
  // The same object fills all three reader slots, and the callback is empty, so nothing is added
  // to the time by a consumer.
  auto watcher = MicWatcher::create(
      3600000, {fakes, fakes, fakes}, [](auto&) {}, getpid());
  pollLoop(state, *watcher);
  watcher->stop();
}
// CPU time is summed over the whole process, so work done on other threads counts too; wall time
// decides how many iterations run.
BENCHMARK(BM_WatchPollFakes)
    ->Name("BM_WatchPoll/fakes")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The private servers, recorders and windows, set up once for all real benchmarks.
struct RealSetup {
  std::unique_ptr<test::SoundServer> server;
  std::unique_ptr<test::Xvfb> xvfb;
  std::unique_ptr<test::TempDir> dir;
  std::vector<std::unique_ptr<test::Child>> recorders;
  std::unique_ptr<test::XTestClient> x;
  std::shared_ptr<SoundServerCaptureStreams> streams;
  std::shared_ptr<DesktopProcessInfo> processes;
  std::shared_ptr<X11WindowList> windows;
  // Empty after a complete setup. Each real benchmark tests it before touching the other members,
  // since an early return leaves some of them null.
  std::string error;

  // The order matters: recorders need the sound server, windows need the display and the
  // recorders' pids, and the readers are pointed at both servers last. Missing programs and
  // recorders that do not start are reported through `error`, not thrown.
  RealSetup() {
    using test::ServerKind;
    if (test::SoundServer::missingProgram(ServerKind::pulseaudio) || !test::haveProgram("Xvfb")) {
      error = "PulseAudio or Xvfb is not installed";
      return;
    }
    server = test::SoundServer::start(ServerKind::pulseaudio);
    xvfb = test::Xvfb::start();
    dir = std::make_unique<test::TempDir>();
    for (int i = 0; i < kStreams; ++i) {
      recorders.push_back(
          server->client({"parec", "--device=virtmic", dir->file(std::to_string(i) + ".raw")}));
    }
    x = std::make_unique<test::XTestClient>(xvfb->display());
    for (int i = 0; i < kWindows; ++i) {
      // The first 20 windows carry the pids of the recorders, one each; window 20 onwards gets a
      // made-up owner, 50020 to 50199.
      const int32_t owner = i < kStreams ? recorders[i]->pid() : 50000 + i;
      x->createWindow({.title = title(i), .pid = owner, .mapped = i % 3 != 0});
    }
    const std::string address = server->pulseServer();
    // The reader is given a function that opens a connection, not an open connection. The address
    // is captured by value because the local goes away with the constructor.
    streams = std::make_shared<SoundServerCaptureStreams>([address] {
      PulseConnection::Options options;
      options.server = address;
      return std::static_pointer_cast<SoundServer>(PulseConnection::connect(options));
    });
    processes = std::make_shared<DesktopProcessInfo>();
    windows = std::make_shared<X11WindowList>(xvfb->display());
    // The recorders are separate processes that need time to connect, so the list is read until it
    // holds at least 21 streams. A failed read counts as not ready. After 201 pauses of 50 ms,
    // about ten seconds, the setup gives up.
    for (int tries = 0;; ++tries) {
      auto list = streams->captureStreams();
      if (list && list->size() > kStreams) break;  // the recorders and the microphone's remap
      if (tries > 200) {
        error = "the recorders did not start";
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
};

// Built on the first call, so a run limited to the fakes starts no servers. A failed setup is kept
// as well, and every later caller sees the same error without trying again.
RealSetup& real() {
  static RealSetup* setup = new RealSetup;  // kept until exit: its servers stop with the process
  return *setup;
}

void BM_WatchPollReal(benchmark::State& state) {
  RealSetup& r = real();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  auto watcher = MicWatcher::create(
      3600000, {r.streams, r.processes, r.windows}, [](auto&) {}, getpid());
  pollLoop(state, *watcher);
  watcher->stop();
}
BENCHMARK(BM_WatchPollReal)
    ->Name("BM_WatchPoll/real")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The parts of a real poll, on the calling thread.
void BM_WatchPartStreams(benchmark::State& state) {
  RealSetup& r = real();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(r.streams->captureStreams());
}
BENCHMARK(BM_WatchPartStreams)
    ->Name("BM_WatchPart/captureStreams")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_WatchPartWindows(benchmark::State& state) {
  RealSetup& r = real();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  // Called without a filter, so windows of every owner are wanted.
  for (auto _ : state) benchmark::DoNotOptimize(r.windows->windows());
}
BENCHMARK(BM_WatchPartWindows)
    ->Name("BM_WatchPart/x11Windows")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_WatchPartOwners(benchmark::State& state) {
  RealSetup& r = real();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  // The filter turns every owner down, so no window is wanted in the result; compare with
  // x11Windows, which wants them all.
  for (auto _ : state) benchmark::DoNotOptimize(r.windows->windows([](int32_t) { return false; }));
}
BENCHMARK(BM_WatchPartOwners)
    ->Name("BM_WatchPart/x11OwnersOnly")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// One iteration makes two lookups for each of the 20 recorders, 40 in all; divide the reported
// time by 20 for the cost per process.
void BM_WatchPartProcesses(benchmark::State& state) {
  RealSetup& r = real();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    for (const auto& recorder : r.recorders) {
      benchmark::DoNotOptimize(r.processes->appId(recorder->pid()));
      benchmark::DoNotOptimize(r.processes->executablePath(recorder->pid()));
    }
  }
}
BENCHMARK(BM_WatchPartProcesses)
    ->Name("BM_WatchPart/describe20")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace qh
