/*
 * Runs a PulseConnection against a live server: it reads devices, streams and processes, listens
 * for changes, and goes through the loss and return of the server. Tests open their connection
 * through the fixture and register handlers that run on a SerialQueue and raise an EventCounter,
 * on which the test thread waits. Syncing that queue with an empty task lets handlers already
 * queued finish before a count is read. The final test has no server and checks the error from
 * connecting.
 */
#include "platform/pulse/pulse_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/dispatch.h"
#include "platform/proc/app_id.h"
#include "tests/support/sound_server.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

// Counts listener calls and lets the test wait for them.
class EventCounter {
 public:
  std::function<void()> handler() {
    // The handler keeps a pointer to the counter. The tests declare counters before the listener
    // handles, so the handles are destroyed first.
    return [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
      cv_.notify_all();
    };
  }
  // Counts from construction, not from the call: waitFor(2) after one event waits for one more.
  // Extra events do no harm, and a timeout returns false.
  bool waitFor(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

class PulseConnectionTest : public test::SoundServerTest {
 protected:
  std::shared_ptr<PulseConnection> connect() {
    PulseConnection::Options options;
    options.server = server().pulseServer();
    return PulseConnection::connect(options);
  }
  std::string tone(double seconds = 20) {
    auto path = dir_.file("tone.wav");
    test::writeToneWav(path, 440, seconds);
    return path;
  }
  test::TempDir dir_;
};

TEST_P(PulseConnectionTest, DescribesServerDevicesAndStreams) {
  auto connection = connect();
  auto info = connection->serverInfo();
  EXPECT_EQ(info.defaultSink, "speakers");
  EXPECT_EQ(info.defaultSource, "virtmic");
  EXPECT_EQ(info.defaultSinkMonitor, "speakers.monitor");
  EXPECT_TRUE(connection->supportsStreamCapture());

  auto sinks = connection->sinks();
  auto speakers =
      std::find_if(sinks.begin(), sinks.end(), [](auto& s) { return s.name == "speakers"; });
  ASSERT_NE(speakers, sinks.end());
  EXPECT_EQ(speakers->monitorSource, "speakers.monitor");
  EXPECT_EQ(speakers->rate, 48000u);
  EXPECT_EQ(speakers->channels, 2u);

  auto sources = connection->sources();
  // Searches the one snapshot taken above, so its iterators can be compared with sources.end().
  auto find = [&](const std::string& name) {
    return std::find_if(sources.begin(), sources.end(), [&](auto& s) { return s.name == name; });
  };
  ASSERT_NE(find("virtmic"), sources.end());
  EXPECT_FALSE(find("virtmic")->isMonitor);
  ASSERT_NE(find("speakers.monitor"), sources.end());
  EXPECT_TRUE(find("speakers.monitor")->isMonitor);

  auto player = server().play(tone(), "speakers", {"--property=application.id=vendor.meet"});
  // The process list is matched by this sink input index, which it reports as objectID.
  auto index = server().waitForSinkInput(player->pid(), 10s);
  ASSERT_TRUE(index) << "paplay's stream did not appear";
  auto processes = connection->audioProcesses();
  auto p = std::find_if(processes.begin(), processes.end(),
                        [&](auto& a) { return a.objectID == *index; });
  ASSERT_NE(p, processes.end());
  EXPECT_EQ(p->pid, player->pid());
  // The id from the process's unit takes precedence; the property given to paplay counts only when
  // there is none.
  EXPECT_EQ(p->appId, AppId::forPid(player->pid()).value_or("vendor.meet"));

  auto recorder = server().client({"parec", "--device=virtmic", "--raw", "/dev/null"});
  bool seen = false;
  // Polls for up to 5 s, since the recorder is started without waiting for its stream.
  for (int i = 0; i < 100 && !seen; ++i) {
    for (const auto& o : connection->sourceOutputs()) {
      // PipeWire lists a new capture stream a moment before it is linked to its source.
      if (o.pid != recorder->pid() || o.sourceName.empty()) continue;
      seen = true;
      EXPECT_EQ(o.sourceName, "virtmic");
      EXPECT_FALSE(o.sourceIsMonitor);
      EXPECT_TRUE(o.client.has_value());
      EXPECT_EQ(o.processBinary, "pacat");  // parec is pacat under another name
    }
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen) << "parec's capture stream did not appear";
}

TEST_P(PulseConnectionTest, DefaultDeviceAndStreamListenersFire) {
  auto connection = connect();
  SerialQueue queue("test.listeners");
  EventCounter sinkChanged, sourceChanged, inputsChanged;
  auto l1 = connection->listen(ServerEvent::defaultSinkChanged, queue, sinkChanged.handler());
  auto l2 = connection->listen(ServerEvent::defaultSourceChanged, queue, sourceChanged.handler());
  auto l3 = connection->listen(ServerEvent::sinkInputsChanged, queue, inputsChanged.handler());

  server().addSink("headset");
  server().setDefaultSink("headset");
  EXPECT_TRUE(sinkChanged.waitFor(1));
  // The new default must already be visible in serverInfo once the listener has fired.
  EXPECT_EQ(connection->serverInfo().defaultSinkMonitor, "headset.monitor");

  server().setDefaultSource("speakers.monitor");
  EXPECT_TRUE(sourceChanged.waitFor(1));

  auto player = server().play(tone());
  EXPECT_TRUE(inputsChanged.waitFor(1));

  // A cancelled listener is not called again.
  l1->cancel();
  // Lets sink handlers queued before the cancel finish, so that the count read next is final.
  queue.sync([] {});
  int before = sinkChanged.count();
  server().setDefaultSink("speakers");
  ASSERT_TRUE(sourceChanged.count() >= 1);
  // The source change serves as a marker: it follows the sink change, so once its event has
  // arrived and the queue is drained, a sink call that was still going to happen should have been
  // counted.
  server().setDefaultSource("virtmic");
  EXPECT_TRUE(sourceChanged.waitFor(2));
  queue.sync([] {});
  EXPECT_EQ(sinkChanged.count(), before);
}

TEST_P(PulseConnectionTest, ReconnectsAfterTheServerRestarts) {
  auto connection = connect();
  SerialQueue queue("test.listeners");
  EventCounter lost, back;
  auto l1 = connection->listen(ServerEvent::disconnected, queue, lost.handler());
  auto l2 = connection->listen(ServerEvent::reconnected, queue, back.handler());

  server().kill();
  ASSERT_TRUE(lost.waitFor(1));
  EXPECT_FALSE(connection->isConnected());
  // While the server is away, a query has to throw rather than answer from old data.
  EXPECT_THROW(connection->serverInfo(), SoundServerError);

  server().restart();
  // The same connection object recovers, and its listeners stay registered across the restart.
  ASSERT_TRUE(back.waitFor(1, 20s));
  EXPECT_TRUE(connection->isConnected());
  EXPECT_EQ(connection->serverInfo().defaultSink, "speakers");
}

QH_SOUND_SERVER_TESTS(PulseConnectionTest);

TEST(PulseConnectionNoServerTest, FailsAtOnceWithTheServersReason) {
  test::TempDir dir;
  PulseConnection::Options options;
  // The path lies in a new temporary directory, so nothing listens there. libpulse reports this as
  // a refused connection, and the description joins the operation and that reason.
  options.server = "unix:" + dir.file("native");
  try {
    PulseConnection::connect(options);
    FAIL() << "connected to a server that does not exist";
  } catch (const SoundServerError& e) {
    EXPECT_EQ(e.operation, "pa_context_connect");
    EXPECT_EQ(e.description(), "pa_context_connect failed (Connection refused)");
  }
}

}  // namespace
}  // namespace qh
