#include "capture_core/audio_ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace qh {

AudioRingBuffer::AudioRingBuffer(int64_t capacity, int64_t resyncFrames)
    : capacity_(capacity),
      resyncFrames_(resyncFrames),
      storage_(static_cast<std::size_t>(capacity), 0.0f) {}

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
    const int64_t pad = resyncFrames_ - n;
    if (pad > 0) appendLocked(nullptr, pad);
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
  const int64_t over = count_ + n - capacity_;
  if (over > 0) {
    readIndex_ = (readIndex_ + over) % capacity_;
    count_ -= over;
    droppedFrames_.fetch_add(over, std::memory_order_relaxed);
  }
  const int64_t writeIndex = (readIndex_ + count_) % capacity_;
  const int64_t first = std::min(n, capacity_ - writeIndex);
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
    const int64_t avail = count_;
    m = std::min(avail, n);
    const int64_t first = std::min(m, capacity_ - readIndex_);
    std::memcpy(out.data(), storage_.data() + readIndex_,
                static_cast<std::size_t>(first) * sizeof(float));
    if (m > first) {
      std::memcpy(out.data() + first, storage_.data(),
                  static_cast<std::size_t>(m - first) * sizeof(float));
    }
    readIndex_ = (readIndex_ + m) % capacity_;
    count_ -= m;
    underrunFrames_.fetch_add(n - m, std::memory_order_relaxed);
    if (avail < n) starved_ = true;
  }
  std::fill(out.begin() + m, out.end(), 0.0f);
}

void AudioRingBuffer::clear() {
  std::lock_guard guard(lock_);
  starved_ = false;
  readIndex_ = 0;
  count_ = 0;
}

}  // namespace qh
