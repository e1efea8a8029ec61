// The watch subcommand against private sound servers and a private X display.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/sound_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/x_test_client.h"
#include "tests/support/xvfb.h"

namespace qh::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A record stream of this test process on the default source, which it corks and uncorks.
class CorkableRecorder {
 public:
  // Returns once the stream is ready but still corked, so nothing counts as recording until
  // cork(false). The stream belongs to the test process itself, so a watcher should report it
  // under getpid().
  explicit CorkableRecorder(const std::string& server) {
    loop_ = pa_threaded_mainloop_new();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "corkable-recorder");
    // Set before connecting, so that no state change goes by without waking the waiting loop
    // below.
    pa_context_set_state_callback(
        context_,
        [](pa_context*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    // With NOAUTOSPAWN an unreachable server is an error; the client library must not start one of
    // its own.
    if (pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop_) < 0) {
      throw std::runtime_error("cannot connect the recorder");
    }
    pa_threaded_mainloop_lock(loop_);
    // The wait gives up the loop's lock while sleeping and holds it again on return. It wakes on
    // every state change, not just the final one, so the state is read again each time and a
    // failed context ends the loop.
    while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        pa_threaded_mainloop_unlock(loop_);
        throw std::runtime_error("recorder context failed");
      }
      pa_threaded_mainloop_wait(loop_);
    }
    const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
    stream_ = pa_stream_new(context_, "corkable", &format, nullptr);
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    // Read and drop whatever arrives, so the stream never overflows.
    pa_stream_set_read_callback(
        stream_,
        [](pa_stream* s, size_t, void*) {
          const void* data;
          size_t bytes;
          // Null data with a nonzero size is a hole in the stream and must be dropped like real
          // data. Null data with size zero means that the buffer is empty, and then pa_stream_drop
          // must not be called.
          while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 &&
                 (data || bytes))
            pa_stream_drop(s);
        },
        nullptr);
    // The null device selects the server's default source.
    pa_stream_connect_record(stream_, nullptr, nullptr, PA_STREAM_START_CORKED);
    while (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
        pa_threaded_mainloop_unlock(loop_);
        throw std::runtime_error("recorder stream failed");
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  // The stream and context are released under the lock, as the loop's thread is still running. The
  // lock must be given up before the stop: that call waits for the thread, which needs the lock to
  // finish.
  ~CorkableRecorder() {
    pa_threaded_mainloop_lock(loop_);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  // Returns before the server has acted. Dropping the reference to the operation does not cancel
  // it.
  void cork(bool corked) {
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr);
    if (op) pa_operation_unref(op);  // the watcher's polls show when it took effect
    pa_threaded_mainloop_unlock(loop_);
  }

 private:
  pa_threaded_mainloop* loop_;
  pa_context* context_;
  pa_stream* stream_;
};

// The running helper and the mic-users events it wrote.
class Watch {
 public:
  // The default interval of 100 ms keeps waits short; tests that measure delays pass their own.
  Watch(RunOptions options, const std::vector<std::string>& extra = {"--interval-ms", "100"}) {
    std::vector<std::string> argv = {helperBinary(), "watch"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv, options);
  }
  // The next event whose processes satisfy `want`; earlier ones are skipped.
  std::optional<Json> waitFor(const std::function<bool(const Json& processes)>& want,
                              std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = child_->readLine(left);
      if (!line) return std::nullopt;
      Json event = Json::parse(*line);
      EXPECT_EQ(event["type"], "mic-users") << *line;
      // Checked on skipped events as well, so the helper listing its own pid at any point up to
      // the match fails the test.
      for (const auto& p : event["processes"]) {
        EXPECT_NE(p["pid"], child_->pid()) << "the watcher reported itself: " << *line;
      }
      if (want(event["processes"])) return event;
    }
  }
  Child& child() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
};

// The pointer refers into `processes` and is valid only while that object lives; null means that
// the pid is not listed.
const Json* findPid(const Json& processes, pid_t pid) {
  for (const auto& p : processes) {
    if (p["pid"] == pid) return &p;
  }
  return nullptr;
}

class WatchE2ETest : public SoundServerTest {
 protected:
  RunOptions options(const std::optional<std::string>& display) {
    RunOptions o = server().clientOptions();
    if (display) {
      o.env["DISPLAY"] = *display;
    } else {
      // Removing the entry from env is not enough, because the child could still inherit DISPLAY
      // from the test's own environment.
      o.env.erase("DISPLAY");
      o.unsetEnv.push_back("DISPLAY");
    }
    return o;
  }
  std::unique_ptr<Child> parec(const TempDir& dir, const std::string& name) {
    return server().client({"parec", "--device=virtmic", "--file-format=wav", dir.file(name)});
  }
};

TEST_P(WatchE2ETest, RecordingProcessComesAndGoes) {
  TempDir dir;
  Watch watch(options(std::nullopt), {"--interval-ms", "250"});
  // Waiting for the empty list first proves that the watcher is up before the recorder starts, so
  // what follows is a change it noticed while running.
  ASSERT_TRUE(watch.waitFor([](const Json& p) { return p.empty(); }));
  auto recorder = parec(dir, "a.wav");
  const pid_t pid = recorder->pid();
  auto with = watch.waitFor([&](const Json& p) { return findPid(p, pid) != nullptr; }, 3s);
  ASSERT_TRUE(with) << watch.child().err();
  // Only the recorder: never the virtual microphone's own remap or loopback stream.
  const Json& processes = (*with)["processes"];
  ASSERT_EQ(processes.size(), 1u) << with->dump();
  const Json& user = processes[0];
  // parec may be a symbolic link to another program, and the helper reports the real executable.
  // Both the path and the name are therefore compared with the resolved file, whose name need not
  // be "parec".
  const std::string exe = std::filesystem::canonical("/usr/bin/parec").string();
  EXPECT_EQ(user["path"], exe);
  EXPECT_EQ(user["name"], std::filesystem::path(exe).filename().string());
  EXPECT_FALSE(user.contains("windows")) << "no display, no windows key";

  recorder->signal(SIGTERM);
  recorder->wait(5s);
  // The clock starts after the recorder has exited. The limit of 1500 ms is six polls of 250 ms;
  // the longer 5 s wait lets a late event fail on its timing rather than as a missing one.
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(watch.waitFor([&](const Json& p) { return findPid(p, pid) == nullptr; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 1500ms);
}

TEST_P(WatchE2ETest, CorkedStreamDoesNotCount) {
  // Created before the watcher, so the corked stream is already there when the first, empty event
  // is expected.
  CorkableRecorder recorder(server().pulseServer());
  Watch watch(options(std::nullopt));
  const pid_t self = getpid();
  ASSERT_TRUE(watch.waitFor([](const Json& p) { return p.empty(); }));
  // Each change shows within a few polls, not only at the watcher's periodic full re-read.
  recorder.cork(false);
  // Three seconds are 30 polls at the default 100 ms.
  ASSERT_TRUE(watch.waitFor([&](const Json& p) { return findPid(p, self) != nullptr; }, 3s))
      << watch.child().err();
  recorder.cork(true);
  ASSERT_TRUE(watch.waitFor([&](const Json& p) { return p.empty(); }, 3s)) << watch.child().err();
}

TEST_P(WatchE2ETest, ReportsTheOwnersWindows) {
  if (!haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  auto xvfb = Xvfb::start();
  XTestClient x(xvfb->display());
  TempDir dir;
  auto meeting = parec(dir, "a.wav");
  auto other = parec(dir, "b.wav");
  // This test process creates the window, but its pid property names the recorder, and that is
  // what ties the window to the process.
  const uint32_t window = x.createWindow({.title = "Weekly sync", .pid = meeting->pid()});
  // A dock with the same pid, which must not appear among the recorder's windows.
  x.createWindow({.title = "Status", .pid = meeting->pid(), .type = "_NET_WM_WINDOW_TYPE_DOCK"});

  Watch watch(options(xvfb->display()));
  // Keeps two cases apart: nullopt when the process or its "windows" key is missing, an empty
  // array when the process is listed without windows. A nullopt never equals an expected list, so
  // the waits below simply go on.
  auto titles = [&](const Json& processes, pid_t pid) -> std::optional<Json> {
    const Json* p = findPid(processes, pid);
    if (!p || !p->contains("windows")) return std::nullopt;
    return (*p)["windows"];
  };
  // Both recorders (each starts its stream in its own time), the other one without windows.
  auto event = watch.waitFor([&](const Json& p) {
    return titles(p, meeting->pid()) == Json::parse(R"([{"title":"Weekly sync"}])") &&
           findPid(p, other->pid());
  });
  ASSERT_TRUE(event) << watch.child().err();
  EXPECT_EQ(titles((*event)["processes"], other->pid()), Json::array()) << event->dump();

  // The escaped bytes are the UTF-8 form of the en dash in the expected title, which checks that
  // non-ASCII titles arrive unchanged.
  x.setTitle(window, "Weekly sync \xe2\x80\x93 notes");
  EXPECT_TRUE(watch.waitFor([&](const Json& p) {
    return titles(p, meeting->pid()) == Json::parse(R"([{"title":"Weekly sync – notes"}])");
  }));
  // Minimised by a window manager: listed, unmapped, hidden.
  x.setClientList({window});
  // The hidden state is set before the unmap, so the window is already marked as minimised when it
  // leaves the screen. Events written between these steps do not match and are skipped.
  x.setStates(window, {"_NET_WM_STATE_HIDDEN"});
  x.unmap(window);
  EXPECT_TRUE(watch.waitFor([&](const Json& p) {
    return titles(p, meeting->pid()) ==
           Json::parse(R"([{"title":"Weekly sync – notes","state":"hidden"}])");
  }));
}

QH_SOUND_SERVER_TESTS(WatchE2ETest);

// Every way of stopping ends with status 0 right after the last event. No sound server runs:
// the watcher keeps reporting nobody.
TEST(WatchE2E, StopsCleanlyEveryWay) {
  enum class How { command, endOfInput, sigint, sigterm };
  for (How how : {How::command, How::endOfInput, How::sigint, How::sigterm}) {
    TempDir dir;
    RunOptions options;
    // A socket path in a new, empty folder, so there is nothing to connect to.
    options.env["PULSE_SERVER"] = "unix:" + dir.file("none");
    options.unsetEnv = {"DISPLAY"};
    Child child({helperBinary(), "watch", "--interval-ms", "50"}, options);
    auto first = child.readLine(10s);
    ASSERT_TRUE(first) << child.err();
    EXPECT_EQ(Json::parse(*first)["processes"], Json::array());
    EXPECT_EQ(Json::parse(*first)["type"], "mic-users");
    // An unchanged state is not written again.
    std::this_thread::sleep_for(400ms);
    // The 400 ms before this are about eight polls at 50 ms, enough for a repeated event to show
    // up.
    switch (how) {
      case How::command:
        // The pause comes first to show that the watcher carries on past it, writes nothing for it
        // and still obeys the stop.
        child.write("{\"cmd\":\"pause\"}\n{\"cmd\":\"stop\"}\n");
        break;
      case How::endOfInput:
        child.closeStdin();
        break;
      case How::sigint:
        child.signal(SIGINT);
        break;
      case How::sigterm:
        child.signal(SIGTERM);
        break;
    }
    RunResult result = child.wait(10s);
    EXPECT_EQ(result.exitCode, 0) << static_cast<int>(how) << result.err;
    // The output holds everything written since the start, including the line already read, so
    // equality means that exactly one event was written, with nothing added on the way out.
    EXPECT_EQ(result.out, *first + "\n") << static_cast<int>(how);
  }
}

}  // namespace
}  // namespace qh::test
