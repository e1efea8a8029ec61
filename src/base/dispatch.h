// Serial queues, timers and the main dispatch loop, on Asio.
//
// A queue runs posted work one item at a time, in order. A component with a lifetime owns one
// queue and keeps its mutable state on it; other threads reach it only through post/sync.
#pragma once

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace qh {

using Work = std::function<void()>;

// The common part of a serial queue: an io_context and the identity of the thread serving it.
class Queue {
 public:
  explicit Queue(std::string label);
  virtual ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const { return label_; }

  // Any thread. Runs `work` later on this queue, after everything posted before it.
  void post(Work work);

  // Any thread but this queue's own. Runs `work` on the queue and waits for its result; an
  // exception thrown by `work` is rethrown here. Calling it from the queue itself would
  // deadlock, so debug builds abort instead.
  template <class F>
  auto sync(F&& work) -> std::invoke_result_t<F&> {
    assertNotCurrent("sync");
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::forward<F>(work));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  // True when the calling thread is the one running this queue's work right now.
  bool isCurrent() const;

  // Debug builds abort with a message when the caller is (not) on this queue.
  void assertCurrent(const char* what) const;
  void assertNotCurrent(const char* what) const;

  asio::io_context& context() { return context_; }

 protected:
  // Serves the queue on the calling thread until stop().
  void serve();
  void stopServing();

 private:
  std::string label_;
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
};

// A queue with a thread of its own, named after its label. Destruction stops the queue (work not
// yet run is dropped) and joins the thread; it must not happen on the queue itself.
class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;

  // Any thread but this queue's. Runs everything posted so far, then stops and joins.
  void drainAndStop();

 private:
  std::thread thread_;
};

// The main thread's queue: runs when the main thread calls run(), which also serves SIGINT and
// SIGTERM through onTerminationSignals.
class MainQueue final : public Queue {
 public:
  static MainQueue& shared();

  // Main thread. Serves the main queue until stop(); returns afterwards.
  void run();
  // Any thread.
  void stop();

  // Main thread, before run(). Calls `handler` on the main queue with the signal number for
  // every SIGINT or SIGTERM; their default actions are suppressed while the handler is installed.
  void onTerminationSignals(std::function<void(int)> handler);

 private:
  MainQueue();
  void waitForSignal();
  std::unique_ptr<asio::signal_set> signals_;
  std::function<void(int)> signalHandler_;
};

// A repeating timer on a queue. The handler runs on the queue every `period`; `leeway` is the
// lateness the caller tolerates (Asio timers are not coalesced, so it is advisory). Ticks keep
// to the original schedule: a late tick does not shift the ones after it.
class RepeatingTimer {
 public:
  using Clock = std::chrono::steady_clock;
  RepeatingTimer(Queue& queue, Clock::duration period, Clock::duration leeway, Work handler);
  // A cancel that throws (the queue cannot take the work) would leave a timer that may still
  // fire into a destroyed owner: ending the process is the right outcome.
  ~RepeatingTimer();  // NOLINT(bugprone-exception-escape)
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // Any thread. The first tick comes one period after start.
  void start();
  // Any thread. No tick runs after cancel() returns when called on the queue; from another thread,
  // a tick already running finishes first (cancel waits for it).
  void cancel();

  Clock::duration period() const { return period_; }
  Clock::duration leeway() const { return leeway_; }

  struct State;

 private:
  Queue& queue_;
  Clock::duration period_;
  Clock::duration leeway_;
  std::shared_ptr<State> state_;
  std::shared_ptr<Work> handler_;
};

// One-shot delayed work on a queue. Destroying or cancelling the handle before it fires stops it.
class DelayedWork {
 public:
  DelayedWork() = default;
  DelayedWork(Queue& queue, std::chrono::steady_clock::duration delay, Work work);
  // As for the timer: work that cannot be cancelled may run into a destroyed owner.
  ~DelayedWork();  // NOLINT(bugprone-exception-escape)
  DelayedWork(DelayedWork&&) noexcept;
  DelayedWork& operator=(DelayedWork&&) noexcept;  // NOLINT(bugprone-exception-escape)

  // Any thread. Safe to call more than once. From another thread, work already running on the
  // queue finishes; work not yet started never runs.
  void cancel();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qh
