/*
 * Runs the PipeWire connection against a sound server started anew for each test and compares what
 * it reports with what the test did to that server. The server helper adds sinks, sets defaults,
 * plays tones or kills the server, and the connection under test has to show the change in its
 * lists, events or recorded samples. Events and samples arrive on a SerialQueue, so tests wait on
 * Happened counters or poll with a time limit before they check. Queues, counters and buffers are
 * declared before the listeners and streams that use them, so they are destroyed after them.
 */
#include "platform/pipewire/pipewire_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/dispatch.h"
#include "platform/recording_devices.h"
#include "tests/support/sound_server.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

// Something that happens on another thread, waited for with a bound.
class Happened {
 public:
  // The count stays, so an event that comes before the test starts to wait is not lost.
  void set() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  // Counts from construction and not from the last wait: waitFor(1) returns at once if set() has
  // ever been called. False means the time ran out.
  bool waitFor(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// For state that follows an event or a command with some delay. The condition is called again
// about every 50 ms, so it must be harmless to repeat.
template <class Condition>
bool eventually(Condition&& holds, std::chrono::milliseconds timeout = 5s) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms))
    if (holds()) return true;
  // One last look after the deadline, for a condition that came true during the final sleep.
  return holds();
}

class PipeWireConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once and GoogleTest then does not run the test body, so server_ may
    // stay null without being used.
    if (auto missing = test::SoundServer::missingProgram(test::ServerKind::pipewire))
      GTEST_SKIP() << *missing << " is not installed";
    server_ = test::SoundServer::start(test::ServerKind::pipewire);
  }
  std::string socket() const { return server_->dir() + "/run/pipewire-0"; }
  std::shared_ptr<PipeWireConnection> connect() {
    PipeWireConnection::Options options;
    options.remote = socket();
    return PipeWireConnection::connect(options);
  }
  // The file is named after the whole part of the frequency, so 440 gives 440.wav, and two tones
  // that differ only after the decimal point would overwrite each other.
  std::string tone(double frequency) {
    auto path = dir_.file(std::to_string(int(frequency)) + ".wav");
    test::writeToneWav(path, frequency, 20);
    return path;
  }

  test::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the server goes first, then the folder with
  // the tone files.
  std::unique_ptr<test::SoundServer> server_;
};

// The devices, the defaults and a playback stream as PipeWire's pulse server shows them too:
// the stream's index is its node's serial, which the pulse server numbers it by.
TEST_F(PipeWireConnectionTest, TheRegistryGivesTheDevicesDefaultsAndPlaybackStreams) {
  auto connection = connect();
  EXPECT_TRUE(connection->managesAudio());
  const ServerInfo info = connection->serverInfo();
  EXPECT_EQ(info.defaultSink, "speakers");
  EXPECT_EQ(info.defaultSource, "virtmic");
  EXPECT_EQ(info.defaultSinkMonitor, "speakers.monitor");

  const auto sinks = connection->sinks();
  auto speakers =
      std::find_if(sinks.begin(), sinks.end(), [](auto& s) { return s.name == "speakers"; });
  // Has to stop the test, since the iterator is dereferenced below. It points into sinks, which
  // must stay alive until the stream's sink is compared with it.
  ASSERT_NE(speakers, sinks.end());
  EXPECT_EQ(speakers->monitorSource, "speakers.monitor");
  EXPECT_EQ(speakers->channels, 2u);
  EXPECT_EQ(speakers->rate, 48000u);
  EXPECT_EQ(speakers->format, DeviceSampleFormat::float32);
  const auto sources = connection->sources();
  auto mic =
      std::find_if(sources.begin(), sources.end(), [](auto& s) { return s.name == "virtmic"; });
  ASSERT_NE(mic, sources.end());
  EXPECT_FALSE(mic->isMonitor);
  EXPECT_EQ(mic->channels, 1u);
  EXPECT_TRUE(std::any_of(sources.begin(), sources.end(),
                          [](auto& s) { return s.name == "speakers.monitor" && s.isMonitor; }));

  auto player = server_->play(tone(440), "", {"--property=application.id=vendor.meet"});
  // The index as the pulse server gives it, found by the player's process; it is the outside value
  // the connection's own numbers are checked against.
  const auto index = server_->waitForSinkInput(player->pid(), 5s);
  ASSERT_TRUE(index);
  std::vector<SinkInputInfo> inputs;
  // The pulse server may know the stream before this connection has heard of it, so the list is
  // polled for up to five seconds.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    inputs = connection->sinkInputs();
    if (!inputs.empty()) break;
  }
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].index, *index);
  EXPECT_EQ(inputs[0].sink, speakers->index);
  EXPECT_EQ(inputs[0].pid, player->pid());
  EXPECT_EQ(inputs[0].appId, "vendor.meet");
  const auto processes = connection->audioProcesses();
  ASSERT_EQ(processes.size(), 1u);
  // The object id of a process entry is the stream's index, the same number as in sinkInputs(),
  // and not the process id.
  EXPECT_EQ(processes[0].objectID, *index);
  EXPECT_EQ(processes[0].pid, player->pid());
}

TEST_F(PipeWireConnectionTest, ChangesOfTheDefaultsAndStreamsAreHeard) {
  auto connection = connect();
  SerialQueue queue("test.events");
  Happened sinkChanged, sourceChanged, inputsChanged;
  // The handles are kept in variables until the test ends, and go before the counters that the
  // callbacks hold by reference.
  auto l1 = connection->listen(ServerEvent::defaultSinkChanged, queue, [&] { sinkChanged.set(); });
  auto l2 =
      connection->listen(ServerEvent::defaultSourceChanged, queue, [&] { sourceChanged.set(); });
  auto l3 = connection->listen(ServerEvent::sinkInputsChanged, queue, [&] { inputsChanged.set(); });
  // The session manager makes the configured default the default a moment later.
  server_->addSink("other");
  server_->setDefaultSink("other");
  ASSERT_TRUE(sinkChanged.waitFor(1));
  // The event says only that the default changed, so the value is polled until it is the expected
  // one.
  EXPECT_TRUE(eventually([&] { return connection->serverInfo().defaultSink == "other"; }));
  EXPECT_EQ(connection->serverInfo().defaultSinkMonitor, "other.monitor");
  server_->setDefaultSource("other.monitor");
  ASSERT_TRUE(sourceChanged.waitFor(1));
  EXPECT_TRUE(
      eventually([&] { return connection->serverInfo().defaultSource == "other.monitor"; }));
  auto player = server_->play(tone(440));
  EXPECT_TRUE(inputsChanged.waitFor(1));
}

// A stream hands over the device's own float samples, one port per channel interleaved, and
// ends when its device goes away.
TEST_F(PipeWireConnectionTest, AStreamDeliversItsDeviceAndEndsWithIt) {
  auto connection = connect();
  // Kept so that exactly this sink can be unloaded later, while the stream is recording from it.
  const std::string module = server_->addSink("other");
  auto player = server_->play(tone(440), "other");
  // Recording starts once the player is connected, so that the samples hold its tone.
  ASSERT_TRUE(server_->waitForSinkInput(player->pid(), 5s));
  SerialQueue queue("test.stream");
  Happened ended;
  // Guards the sample vectors and the rate, which the queue's callback writes while the test
  // thread reads them.
  std::mutex mutex;
  std::vector<float> left, right;
  double rate = 0;
  RecordStreamParams params;
  params.device = "other.monitor";
  params.channels = 2;
  auto stream = connection->openRecordStream(
      params, queue,
      [&](const AudioBuffer& buffer) {
        std::lock_guard lock(mutex);
        EXPECT_EQ(buffer.channels, 2u);
        EXPECT_EQ(buffer.format, SampleFormat::float32);
        const auto* samples = reinterpret_cast<const float*>(buffer.data.data());
        for (uint32_t i = 0; i < buffer.frames; ++i) {
          // A frame holds one sample for each channel side by side: frame 3 has its left sample at
          // index 6 and its right one at 7.
          left.push_back(samples[2 * i]);
          right.push_back(samples[2 * i + 1]);
        }
        rate = buffer.sampleRate;
      },
      [&](const std::string&) { ended.set(); });
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    // The lock ends with the loop body, before the sleep in the loop header; held through the
    // sleep, it would keep the callback from adding samples.
    std::lock_guard lock(mutex);
    if (left.size() >= 48000) break;
  }
  {
    std::lock_guard lock(mutex);
    // Besides proving that a second of sound came, this keeps x.size() - 24000 below from wrapping
    // around on a short vector.
    ASSERT_GE(left.size(), 48000u);
    EXPECT_EQ(rate, 48000);
    // The last half second is the tone at the player's amplitude on both channels.
    auto rms = [](const std::vector<float>& x) {
      double sum = 0;
      for (size_t i = x.size() - 24000; i < x.size(); ++i) sum += double(x[i]) * x[i];
      return std::sqrt(sum / 24000);
    };
    // A sine of amplitude 0.5 has an RMS of 0.5 / √2, about 0.354, so values from about 0.334 to
    // 0.374 pass. Silence, or a channel left empty, falls far outside.
    EXPECT_NEAR(rms(left), 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_NEAR(rms(right), 0.5 / std::sqrt(2.0), 0.02);
  }
  // Takes the device away under the running stream. The block above has released the mutex, so a
  // callback waiting for it cannot hold up the end handler on the same queue.
  server_->pactl({"unload-module", module});
  EXPECT_TRUE(ended.waitFor(1, 5s));
  stream.reset();

  // Only the name differs from the parameters that worked, so the failure can be put down to the
  // device.
  params.device = "no-such-device";
  try {
    connection->openRecordStream(
        params, queue, [](const AudioBuffer&) {}, [](const std::string&) {});
    ADD_FAILURE() << "a missing device opened";
  } catch (const SoundServerError& e) {
    EXPECT_EQ(e.code, ENOENT) << e.description();
  }
}

TEST_F(PipeWireConnectionTest, AServerThatGoesAwayIsToldAndReconnected) {
  auto connection = connect();
  SerialQueue queue("test.reconnect");
  Happened down, up;
  auto l1 = connection->listen(ServerEvent::disconnected, queue, [&] { down.set(); });
  auto l2 = connection->listen(ServerEvent::reconnected, queue, [&] { up.set(); });
  server_->kill();
  // The connection learns of the loss on its own time, so its state is checked only after it has
  // reported it.
  ASSERT_TRUE(down.waitFor(1));
  EXPECT_FALSE(connection->isConnected());
  // While the server is away the call throws instead of giving the last known defaults.
  EXPECT_THROW(connection->serverInfo(), SoundServerError);
  server_->restart();
  // The same connection object and the same listeners carry on; nothing here connects again by
  // hand.
  ASSERT_TRUE(up.waitFor(1, 15s));
  EXPECT_TRUE(connection->isConnected());
  EXPECT_TRUE(eventually([&] { return connection->serverInfo().defaultSink == "speakers"; }));
}

// A PipeWire that runs for screen sharing only manages no audio, with or without a session
// manager (whose "default" metadata is there while PulseAudio holds the devices), and a socket
// nobody listens on is no PipeWire: the recording takes the pulse path.
TEST_F(PipeWireConnectionTest, OnlyAPipeWireThatManagesAudioIsTaken) {
  if (auto missing = test::ScreenSharingPipeWire::missingProgram())
    GTEST_SKIP() << *missing << " is not installed";
  std::string whyNot;
  // Shows first that a server with audio is accepted, so the refusals below are not just a call
  // that always gives null.
  EXPECT_NE(makePipeWireDevices(socket(), 1s, whyNot), nullptr);
  EXPECT_EQ(makePipeWireDevices(dir_.file("nothing-here"), 1s, whyNot), nullptr);
  EXPECT_NE(whyNot.find("does not answer"), std::string::npos) << whyNot;

  test::ScreenSharingPipeWire bare;
  EXPECT_EQ(makePipeWireDevices(bare.socket(), 2s, whyNot), nullptr);
  EXPECT_NE(whyNot.find("manages no audio"), std::string::npos) << whyNot;

  bare.startSessionManager();
  // Emptied so that the last check cannot pass on the reason left by the call before.
  whyNot.clear();
  EXPECT_EQ(makePipeWireDevices(bare.socket(), 2s, whyNot), nullptr);
  EXPECT_NE(whyNot.find("manages no audio"), std::string::npos) << whyNot;
}

}  // namespace
}  // namespace qh
