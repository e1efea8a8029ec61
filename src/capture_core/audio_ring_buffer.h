// Bounded FIFO of mono float samples between one audio source and the WAV writer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace qh {

// Overflow drops the oldest samples; an underrun pads the pop with zeros and marks the ring
// starved; the first non-empty push after a starvation is preceded by zeros up to
// `resyncFrames`, so a source that returns after a break lands one latency behind real time
// again. A source that was only held up (its reading thread or the server off the CPU) returns
// with the audio of the whole stall soon after: a pop before the padding is written that finds
// more than `resyncFrames` beyond what it takes drops that surplus, at most the padding and the
// frames the underrun filled with zeros, so the source is back in step without a second gap.
//
// The storage starts at twice the resync and grows, by doubling, up to the capacity when more is
// held; it never shrinks.
//
// Thread-safe: one producer, one consumer and occasional clear() calls, all under one lock.
class AudioRingBuffer {
 public:
  // Requires capacity > 0 and resyncFrames < capacity (a negative resync means no padding).
  AudioRingBuffer(int64_t capacity, int64_t resyncFrames);
  AudioRingBuffer(const AudioRingBuffer&) = delete;
  AudioRingBuffer& operator=(const AudioRingBuffer&) = delete;

  int64_t capacity() const { return capacity_; }
  int64_t resyncFrames() const { return resyncFrames_; }

  // Any thread.
  int64_t available() const;
  // Any thread. Never blocks beyond the lock and never fails.
  void push(std::span<const float> samples);
  // Any thread. Exactly n samples for n >= 1 (real ones first, then zeros); empty for n < 1.
  std::vector<float> pop(int64_t n);
  // Any thread. pop(out.size()) into caller-owned memory, so a steady consumer allocates nothing.
  void popInto(std::span<float> out);
  // Any thread. Empties the ring and forgets a starvation; the counters keep their values.
  void clear();
  // Any thread. clear(), and gives the storage back but for one slot: for a ring whose source
  // has stopped. A later push grows it again.
  void release();
  // Any thread. Drops the oldest samples so that at most n remain, without counting them: the
  // audio a source delivered before the recording began. Returns how many it dropped.
  int64_t keepNewest(int64_t n);
  // Any thread but the producer's. Waits until the ring holds at least n samples or `deadline`
  // passes; true when it does.
  bool waitForAvailable(int64_t n, std::chrono::steady_clock::time_point deadline);

  // Cumulative; read without the lock.
  int64_t droppedFrames() const { return droppedFrames_.load(std::memory_order_relaxed); }
  int64_t underrunFrames() const { return underrunFrames_.load(std::memory_order_relaxed); }

 private:
  void growLocked(int64_t needed);
  void appendLocked(const float* samples, int64_t n);
  void dropSurplusLocked(int64_t n);
  void clearLocked();

  const int64_t capacity_;
  const int64_t resyncFrames_;
  bool starved_ = false;
  int64_t owed_ = 0;            // zeros handed out since the starvation began
  bool resynced_ = false;       // padded, and some of the padding is not yet written
  int64_t padded_ = 0;          // the padding still at the head while resynced_
  int64_t surplusLeft_ = 0;     // how much more a late return may drop while resynced_
  std::vector<float> storage_;  // a ring over all of its size
  int64_t readIndex_ = 0;
  int64_t count_ = 0;
  mutable std::mutex lock_;
  std::condition_variable pushed_;  // with lock_; notified only while someone waits
  int waiters_ = 0;                 // under lock_
  // Written under lock_ only; atomic so that the unlocked reads stay well defined.
  std::atomic<int64_t> droppedFrames_{0};
  std::atomic<int64_t> underrunFrames_{0};
};

}  // namespace qh
