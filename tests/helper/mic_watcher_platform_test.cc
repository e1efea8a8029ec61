// The watcher on a real sound server: its own process is never reported, even while recording.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "helper/mic_watcher.h"
#include "platform/apps/desktop_process_info.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/sound_server_capture_streams.h"
#include "tests/support/sound_server.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

// Value-parameterised fixture: the TEST_P below is a pattern that runs once it is instantiated,
// which is left to the macro at the end of the file.
class MicWatcherOnServer : public test::SoundServerTest {};

TEST_P(MicWatcherOnServer, NeverReportsItsOwnProcess) {
  test::TempDir dir;
  // Both recorders are the same program reading the same device, so the process id is what
  // separates the one to hide from the one to report.
  auto self = server().client({"parec", "--device=virtmic", dir.file("self.wav")});
  auto other = server().client({"parec", "--device=virtmic", dir.file("other.wav")});
  const std::string address = server().pulseServer();
  // The lister gets a factory instead of a connection. It captures the address by value, so it
  // does not depend on this function's local variable, and the cast gives the lambda the
  // interface's pointer type as its return type.
  auto streams = std::make_shared<SoundServerCaptureStreams>([address] {
    PulseConnection::Options options;
    options.server = address;
    return std::static_pointer_cast<SoundServer>(PulseConnection::connect(options));
  });
  // Guards the events, since the callback may run on a thread other than the test's.
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> events;
  // The first recorder plays the watcher's own process.
  auto watcher = MicWatcher::create(
      3600000, {streams, std::make_shared<DesktopProcessInfo>(), nullptr},
      [&](const nlohmann::ordered_json& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
      },
      self->pid());

  // Wait until both recorders' streams run (PipeWire starts them corked), then poll.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polling before both streams run could give an empty or partial list, and the test would then
  // prove nothing about the exclusion. The loop asks the lister itself, so it waits for exactly
  // the data the watcher will see.
  for (;;) {
    auto list = streams->captureStreams();
    ASSERT_TRUE(list);
    int recorders = 0;
    for (const auto& s : *list) {
      // Adds the condition as 0 or 1, so the count reaches 2 when each recorder has one running
      // stream.
      recorders += !s.corked && (s.pid == self->pid() || s.pid == other->pid());
    }
    if (recorders == 2) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the recorders did not start";
    std::this_thread::sleep_for(50ms);
  }
  // start() is not called, so the single event expected below comes from this one poll. Stopping
  // before the events are read means that no callback is still adding to them.
  watcher->pollNow();
  watcher->stop();
  // Fatal assertions, because the lines after them index into the event and its process list.
  ASSERT_EQ(events.size(), 1u);
  const auto& processes = events[0]["processes"];
  ASSERT_EQ(processes.size(), 1u) << events[0].dump();
  EXPECT_EQ(processes[0]["pid"], other->pid());
}

QH_SOUND_SERVER_TESTS(MicWatcherOnServer);

}  // namespace
}  // namespace qh
