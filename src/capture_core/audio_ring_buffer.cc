#include "capture_core/audio_ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace qh {

namespace {

// What a steady source keeps in the ring is its cushion (the resync) and a little more: room
// for twice that is made at once, the rest of the capacity only when a stall needs it.
int64_t initialStorage(int64_t capacity, int64_t resyncFrames) {
  return std::clamp<int64_t>(2 * resyncFrames, 1, capacity);
}

}  // namespace

AudioRingBuffer::AudioRingBuffer(int64_t capacity, int64_t resyncFrames)
    : capacity_(capacity),
      resyncFrames_(resyncFrames),
      storage_(static_cast<std::size_t>(initialStorage(capacity, resyncFrames)), 0.0f) {}

// Makes room for `needed` samples (at most the capacity), the held ones moved to the start.
void AudioRingBuffer::growLocked(int64_t needed) {
  const auto size = static_cast<int64_t>(storage_.size());
  if (needed <= size || size == capacity_) return;
  std::vector<float> grown(
      static_cast<std::size_t>(std::min(capacity_, std::max(2 * size, needed))));
  const int64_t first = std::min(count_, size - readIndex_);
  std::copy_n(storage_.begin() + readIndex_, first, grown.begin());
  std::copy_n(storage_.begin(), count_ - first, grown.begin() + first);
  storage_ = std::move(grown);
  readIndex_ = 0;
}

int64_t AudioRingBuffer::available() const {
  std::lock_guard guard(lock_);
  return count_;
}

void AudioRingBuffer::push(std::span<const float> samples) {
  const auto n = static_cast<int64_t>(samples.size());
  if (n == 0) return;
  std::lock_guard guard(lock_);
  if (starved_) {
    starved_ = false;
    const int64_t pad = std::max<int64_t>(0, resyncFrames_ - n);
    if (pad > 0) appendLocked(nullptr, pad);
    resynced_ = resyncFrames_ >= 0;
    padded_ = pad;  // an overflow of the push below takes these first
    surplusLeft_ = pad + owed_;
    owed_ = 0;
  }
  appendLocked(samples.data(), n);
  if (waiters_ > 0) pushed_.notify_all();
}

bool AudioRingBuffer::waitForAvailable(int64_t n, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(lock_);
  ++waiters_;
  const bool enough = pushed_.wait_until(guard, deadline, [&] { return count_ >= n; });
  --waiters_;
  return enough;
}

// `samples` null appends n zeros (the resync padding), written straight into the slots.
void AudioRingBuffer::appendLocked(const float* samples, int64_t n) {
  if (n > capacity_) {
    const int64_t skipped = n - capacity_;
    droppedFrames_.fetch_add(skipped, std::memory_order_relaxed);
    if (samples) samples += skipped;
    n = capacity_;
  }
  growLocked(count_ + n);
  // Past the capacity, the storage is all of it.
  const auto size = static_cast<int64_t>(storage_.size());
  const int64_t over = count_ + n - capacity_;
  if (over > 0) {
    readIndex_ = (readIndex_ + over) % size;
    count_ -= over;
    const int64_t zeros = std::min(over, padded_);
    padded_ -= zeros;
    droppedFrames_.fetch_add(over - zeros, std::memory_order_relaxed);
  }
  const int64_t writeIndex = (readIndex_ + count_) % size;
  const int64_t first = std::min(n, size - writeIndex);
  float* const slots = storage_.data();
  if (samples) {
    std::memcpy(slots + writeIndex, samples, static_cast<std::size_t>(first) * sizeof(float));
    if (n > first) {
      std::memcpy(slots, samples + first, static_cast<std::size_t>(n - first) * sizeof(float));
    }
  } else {
    std::fill(slots + writeIndex, slots + writeIndex + first, 0.0f);
    std::fill(slots, slots + (n - first), 0.0f);
  }
  count_ += n;
}

std::vector<float> AudioRingBuffer::pop(int64_t n) {
  if (n < 1) return {};
  std::vector<float> out(static_cast<std::size_t>(n));
  popInto(out);
  return out;
}

void AudioRingBuffer::popInto(std::span<float> out) {
  const auto n = static_cast<int64_t>(out.size());
  if (n < 1) return;
  int64_t m = 0;
  {
    std::lock_guard guard(lock_);
    if (resynced_) dropSurplusLocked(n);
    const int64_t avail = count_;
    const auto size = static_cast<int64_t>(storage_.size());
    m = std::min(avail, n);
    const int64_t first = std::min(m, size - readIndex_);
    std::memcpy(out.data(), storage_.data() + readIndex_,
                static_cast<std::size_t>(first) * sizeof(float));
    if (m > first) {
      std::memcpy(out.data() + first, storage_.data(),
                  static_cast<std::size_t>(m - first) * sizeof(float));
    }
    readIndex_ = (readIndex_ + m) % size;
    count_ -= m;
    if (resynced_) {
      padded_ -= std::min(m, padded_);
      resynced_ = padded_ > 0 && surplusLeft_ > 0;
    }
    underrunFrames_.fetch_add(n - m, std::memory_order_relaxed);
    if (avail < n) {
      if (!starved_) owed_ = 0;
      starved_ = true;
      owed_ += n - m;
    }
  }
  std::fill(out.begin() + m, out.end(), 0.0f);
}

// A pop while the padding is not yet written: what lies beyond `resyncFrames` past this pop is
// audio that arrived late, not a source that came back. The padding goes first, then the
// oldest samples, in all at most the padding and the zeros the underrun handed out.
void AudioRingBuffer::dropSurplusLocked(int64_t n) {
  const int64_t surplus = std::min(count_ - resyncFrames_ - n, surplusLeft_);
  if (surplus <= 0) return;
  const int64_t zeros = std::min(surplus, padded_);
  readIndex_ = (readIndex_ + surplus) % static_cast<int64_t>(storage_.size());
  count_ -= surplus;
  padded_ -= zeros;
  surplusLeft_ -= surplus;
  if (surplus > zeros) droppedFrames_.fetch_add(surplus - zeros, std::memory_order_relaxed);
}

int64_t AudioRingBuffer::keepNewest(int64_t n) {
  std::lock_guard guard(lock_);
  const int64_t excess = count_ - std::max<int64_t>(0, n);
  if (excess <= 0) return 0;
  readIndex_ = (readIndex_ + excess) % static_cast<int64_t>(storage_.size());
  count_ -= excess;
  padded_ -= std::min(excess, padded_);
  return excess;
}

void AudioRingBuffer::release() {
  std::vector<float> released(1);
  std::lock_guard guard(lock_);
  clearLocked();
  storage_.swap(released);
}

void AudioRingBuffer::clear() {
  std::lock_guard guard(lock_);
  clearLocked();
}

void AudioRingBuffer::clearLocked() {
  starved_ = false;
  resynced_ = false;
  owed_ = 0;
  padded_ = 0;
  surplusLeft_ = 0;
  readIndex_ = 0;
  count_ = 0;
}

}  // namespace qh
