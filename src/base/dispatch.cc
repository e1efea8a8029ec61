/*
 * Runs work on Asio contexts, each served by one thread, and records in a thread-local which queue
 * that thread is serving. The identity checks, sync() and the timers' cancel paths all depend on
 * that record. Timers keep their state in shared objects held by the pending callbacks, so a
 * callback that arrives after its handle is gone still finds valid memory and a flag telling it to
 * do nothing. That state is changed on the queue, apart from the atomic flag of one-shot work and
 * the case of a stopped queue.
 */
#include "base/dispatch.h"

#include <asio/post.hpp>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace qh {

namespace {
thread_local const Queue* tCurrentQueue = nullptr;

// Restores the previous current queue when a serve() returns (queues can nest only on the main
// thread in tests that run the main queue from inside another loop).
struct CurrentQueueScope {
  explicit CurrentQueueScope(const Queue* q) : previous(tCurrentQueue) { tCurrentQueue = q; }
  ~CurrentQueueScope() { tCurrentQueue = previous; }
  const Queue* previous;
};

[[noreturn]] void queueMisuse(const std::string& label, const char* what, const char* rule) {
  // Written directly, since abort() follows at once and would not wait for a diagnostics backlog.
  std::fprintf(stderr, "[quillon-helper] queue misuse: %s %s queue %s\n", what, rule,
               label.c_str());
  std::abort();
}
}  // namespace

Queue::Queue(std::string label) : label_(std::move(label)) {
  // The guard keeps run() from returning whenever the queue is empty.
  guard_.emplace(asio::make_work_guard(context_));
}

Queue::~Queue() = default;

// asio::post never runs the work inline, even when called from this queue, which keeps the posting
// order.
void Queue::post(Work work) { asio::post(context_, std::move(work)); }

bool Queue::isCurrent() const { return tCurrentQueue == this; }

void Queue::assertCurrent(const char* what) const {
  if (!isCurrent()) queueMisuse(label_, what, "must run on");
}

void Queue::assertNotCurrent(const char* what) const {
  if (isCurrent()) queueMisuse(label_, what, "must not be called from");
}

void Queue::serve() {
  CurrentQueueScope scope(this);
  context_.run();
}

void Queue::stopServing() {
  guard_.reset();
  // Dropping the guard alone would let run() finish what is queued; stop() makes it return without
  // running the rest.
  context_.stop();
}

SerialQueue::SerialQueue(std::string label) : Queue(std::move(label)) {
  thread_ = std::thread([this] { serve(); });
  // Named here rather than in the thread, so the name is in place when the constructor returns.
  // Linux thread names hold 15 characters; keep the distinctive end of the label.
  std::string name = this->label();
  // A longer name would be refused by the system. An 18-character label loses its first three
  // characters.
  if (name.size() > 15) name = name.substr(name.size() - 15);
  // A name is only a debugging aid: failure to set it changes nothing else.
  (void)pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
  // A thread cannot join itself, so destruction from the queue's own work is refused.
  assertNotCurrent("destroying");
  stopServing();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::drainAndStop() {
  assertNotCurrent("drainAndStop");
  // The empty item lands behind everything already posted, so its completion means all of that has
  // run. Work posted later may be dropped by the stop.
  sync([] {});
  stopServing();
  if (thread_.joinable()) thread_.join();
}

MainQueue& MainQueue::shared() {
  static MainQueue* queue = new MainQueue();  // lives until exit; signal work may still be queued
  return *queue;
}

MainQueue::MainQueue() : Queue("qv.capture.main") {}

void MainQueue::run() {
  serve();
  context().restart();
}

void MainQueue::stop() { stopServing(); }

void MainQueue::onTerminationSignals(std::function<void(int)> handler) {
  signalHandler_ = std::move(handler);
  // A second call only replaces the handler; the signal set and its wait stay as they are.
  if (!signals_) {
    signals_ = std::make_unique<asio::signal_set>(context(), SIGINT, SIGTERM);
    waitForSignal();
  }
}

void MainQueue::waitForSignal() {
  signals_->async_wait([this](const std::error_code& ec, int signo) {
    if (ec) return;
    if (signalHandler_) signalHandler_(signo);
    // One async_wait delivers one signal, so it is renewed each time.
    waitForSignal();
  });
}

struct RepeatingTimer::State {
  explicit State(asio::io_context& ctx) : timer(ctx) {}
  asio::steady_timer timer;
  bool active = false;
  Clock::time_point next{};
};

namespace {
void arm(const std::shared_ptr<RepeatingTimer::State>& state,
         RepeatingTimer::Clock::duration period, const std::shared_ptr<Work>& handler);
}

RepeatingTimer::RepeatingTimer(Queue& queue, Clock::duration period, Clock::duration leeway,
                               Work handler)
    : queue_(queue),
      period_(period),
      leeway_(leeway),
      state_(std::make_shared<State>(queue.context())) {
  handler_ = std::make_shared<Work>(std::move(handler));
}

RepeatingTimer::~RepeatingTimer() { cancel(); }  // NOLINT(bugprone-exception-escape)

void RepeatingTimer::start() {
  auto begin = [state = state_, period = period_, handler = handler_] {
    if (state->active) return;
    state->active = true;
    state->next = Clock::now() + period;
    state->timer.expires_at(state->next);
    arm(state, period, handler);
  };
  if (queue_.isCurrent()) {
    begin();
  } else {
    queue_.post(begin);
  }
}

void RepeatingTimer::cancel() {
  auto end = [state = state_] {
    state->active = false;
    state->timer.cancel();
  };
  if (queue_.isCurrent()) {
    end();
  } else if (!queue_.context().stopped()) {
    // Waiting for the queue also waits for a tick in progress. On a stopped queue the item would
    // never run and sync() would block forever, hence the branch below.
    queue_.sync(end);
  } else {
    state_->active = false;
  }
}

namespace {
void arm(const std::shared_ptr<RepeatingTimer::State>& state,
         RepeatingTimer::Clock::duration period, const std::shared_ptr<Work>& handler) {
  state->timer.async_wait([state, period, handler](const std::error_code& ec) {
    // Cancelling cannot recall a completion already queued, which arrives without an error; the
    // flag catches that case. It is tested again after the handler, which may itself have
    // cancelled.
    if (ec || !state->active) return;
    (*handler)();
    if (!state->active) return;
    // Counts from the previous deadline, not from now. With a 100 ms period, a tick due at 100
    // that runs at 130 is followed by one at 200. After a long delay the overdue ticks run back to
    // back until they catch up.
    state->next += period;
    state->timer.expires_at(state->next);
    arm(state, period, handler);
  });
}
}  // namespace

struct DelayedWork::State {
  explicit State(Queue& q) : queue(q), timer(q.context()) {}
  // A plain reference: the queue must outlive the handle, because cancel() uses it.
  Queue& queue;
  asio::steady_timer timer;
  std::atomic<bool> cancelled{false};
};

DelayedWork::DelayedWork(Queue& queue, std::chrono::steady_clock::duration delay, Work work)
    : state_(std::make_shared<State>(queue)) {
  auto arming = [state = state_, delay, work = std::move(work)]() mutable {
    if (state->cancelled) return;
    // The delay starts when this runs on the queue, so a busy queue adds its own wait.
    state->timer.expires_after(delay);
    state->timer.async_wait([state, work = std::move(work)](const std::error_code& ec) {
      if (ec || state->cancelled) return;
      state->cancelled = true;
      work();
    });
  };
  if (queue.isCurrent()) {
    arming();
  } else {
    queue.post(std::move(arming));
  }
}

DelayedWork::~DelayedWork() { cancel(); }  // NOLINT(bugprone-exception-escape)
DelayedWork::DelayedWork(DelayedWork&&) noexcept = default;
// NOLINTNEXTLINE(bugprone-exception-escape): see the header.
DelayedWork& DelayedWork::operator=(DelayedWork&& other) noexcept {
  if (this != &other) {
    // Without this the replaced work would still fire, with no handle left to stop it.
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void DelayedWork::cancel() {
  // A default-constructed or moved-from handle has no state.
  if (!state_) return;
  auto state = state_;
  auto end = [state] {
    state->cancelled = true;
    state->timer.cancel();
  };
  // The flag alone keeps the work from running; the timer is cancelled on its own queue.
  state->cancelled = true;
  if (state->queue.isCurrent()) {
    end();
  } else {
    state->queue.post(end);
  }
}

}  // namespace qh
