/*
 * Drives serial queues, timers, delayed work and the main loop with real threads and real time, so
 * waits are bounded and tick counts are minimums. Closures write to locals captured by reference,
 * and a later sync, cancel or stop marks the point after which the test reads them.
 */
#include "base/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace qh {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsPostedWorkInOrderOnItsOwnThread) {
  SerialQueue queue("qv.capture.test");
  std::vector<int> seen;
  for (int i = 0; i < 1000; ++i) queue.post([&seen, i] { seen.push_back(i); });
  // The queue is serial, so this sync runs after the 1000 posts and doubles as the barrier that
  // lets seen be read without a lock.
  bool onQueue = queue.sync([&] { return queue.isCurrent(); });
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(queue.isCurrent());
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
}

TEST(SerialQueue, SyncReturnsValuesAndRethrows) {
  SerialQueue queue("qv.capture.test");
  EXPECT_EQ(queue.sync([] { return 42; }), 42);
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(SerialQueueDeathTest, SyncFromTheQueueItselfAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SerialQueue queue("qv.capture.self");
        queue.sync([&] { queue.sync([] {}); });
      },
      "must not be called from queue qv.capture.self");
}

TEST(RepeatingTimer, TicksOnItsQueueUntilCancelled) {
  SerialQueue queue("qv.capture.timer");
  std::atomic<int> ticks{0};
  std::atomic<bool> allOnQueue{true};
  RepeatingTimer timer(queue, 10ms, 1ms, [&] {
    if (!queue.isCurrent()) allOnQueue = false;
    ++ticks;
  });
  timer.start();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ticks < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  timer.cancel();
  int afterCancel = ticks;
  std::this_thread::sleep_for(50ms);
  EXPECT_GE(afterCancel, 5);
  EXPECT_EQ(ticks, afterCancel);
  EXPECT_TRUE(allOnQueue);
}

TEST(DelayedWork, FiresOnceAndNotAfterCancel) {
  SerialQueue queue("qv.capture.delay");
  std::atomic<int> fired{0};
  std::atomic<int> cancelledFired{0};
  DelayedWork once(queue, 5ms, [&] { ++fired; });
  DelayedWork never(queue, 30ms, [&] { ++cancelledFired; });
  never.cancel();
  std::this_thread::sleep_for(80ms);
  // An empty sync waits for work already on the queue before the counters are read.
  queue.sync([] {});
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(cancelledFired, 0);
}

TEST(MainQueue, ServesPostedWorkAndSignalsUntilStopped) {
  auto& main = MainQueue::shared();
  int got = 0;
  main.onTerminationSignals([&](int signo) {
    got = signo;
    main.stop();
  });
  // The handler is installed first because an unhandled SIGTERM would end the process. The closure
  // waits in the queue until run starts, and run returns once the handler calls stop.
  main.post([] { ::raise(SIGTERM); });
  main.run();
  EXPECT_EQ(got, SIGTERM);
}

}  // namespace
}  // namespace qh
