#include "base/diagnostics.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/write_all.h"

namespace qh {

namespace {

constexpr std::string_view kPrefix = "[quillon-helper] ";
// Lines waiting for a standard error that has no room: a few thousand of them.
constexpr std::size_t kBacklogBytes = std::size_t{256} * 1024;

// Standard error's one writer. A line goes out on the caller's thread while the stream has room
// and nothing is waiting; otherwise it joins the backlog, which a thread of its own writes,
// waiting for the reader. Lines keep the order in which they were handed over.
class DiagnosticWriter {
 public:
  static DiagnosticWriter& shared() {
    // Never destroyed: threads may still write diagnostics while the process ends.
    static DiagnosticWriter* writer = new DiagnosticWriter;
    return *writer;
  }

  void write(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (backlog_.empty() && !writing_) {
      const std::size_t done = writeWithoutWaiting(fd_, line);
      if (done == line.size() || done == kWriteGaveUp) return;
      // The rest of a line already begun must follow it, whatever the backlog holds.
      push(Entry{line.substr(done), 0});
      return;
    }
    if (backlogBytes_ + line.size() > capacity_) {
      if (!backlog_.empty() && backlog_.back().dropped > 0) {
        ++backlog_.back().dropped;
      } else {
        push(Entry{std::string(), 1});
      }
      return;
    }
    push(Entry{std::move(line), 0});
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return backlog_.empty() && !writing_; });
  }

  void redirect(int fd, std::size_t capacity) {
    std::unique_lock<std::mutex> lock(mutex_);
    backlog_.clear();
    backlogBytes_ = 0;
    idle_.wait(lock, [this] { return !writing_; });
    fd_ = fd;
    capacity_ = capacity;
  }

 private:
  // A line, or (dropped > 0) the report of that many lines dropped in a row.
  struct Entry {
    std::string text;
    uint64_t dropped = 0;
  };

  void push(Entry entry) {
    backlogBytes_ += entry.text.size();
    backlog_.push_back(std::move(entry));
    if (!threadStarted_) {
      threadStarted_ = true;
      std::thread([this] {
        (void)pthread_setname_np(pthread_self(), "diagnostics");
        run();
      }).detach();
    }
    wake_.notify_one();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !backlog_.empty(); });
      Entry entry = std::move(backlog_.front());
      backlog_.pop_front();
      backlogBytes_ -= entry.text.size();
      writing_ = true;
      const int fd = fd_;
      lock.unlock();
      if (entry.dropped > 0) {
        entry.text = std::string(kPrefix) + std::to_string(entry.dropped) +
                     " diagnostic line(s) dropped while standard error was full\n";
      }
      (void)writeAll(fd, entry.text);  // waits for the reader; a broken stream gives up
      lock.lock();
      writing_ = false;
      if (backlog_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Entry> backlog_;
  std::size_t backlogBytes_ = 0;
  std::size_t capacity_ = kBacklogBytes;
  bool writing_ = false;  // the thread writes an entry taken off the backlog
  bool threadStarted_ = false;
  int fd_ = STDERR_FILENO;
};

}  // namespace

void diagnostic(std::string_view message) {
  std::string line;
  line.reserve(message.size() + kPrefix.size() + 1);
  line.append(kPrefix).append(message).push_back('\n');
  DiagnosticWriter::shared().write(std::move(line));
}

bool flushDiagnostics(std::chrono::milliseconds timeout) {
  return DiagnosticWriter::shared().flush(timeout);
}

void redirectDiagnosticsForTesting(int fd, std::size_t backlogBytes) {
  DiagnosticWriter::shared().redirect(fd, backlogBytes);
}

}  // namespace qh
