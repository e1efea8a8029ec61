#include "capture_core/audio_ring_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <numeric>
#include <random>
#include <thread>

namespace qh {
namespace {

using Samples = std::vector<float>;

Samples ramp(float from, int n) {
  Samples s(static_cast<std::size_t>(n));
  std::iota(s.begin(), s.end(), from);
  return s;
}

TEST(AudioRingBuffer, UnderrunPadsWithZerosAtTheEnd) {
  AudioRingBuffer ring(10, 6);
  EXPECT_EQ(ring.pop(4), Samples(4, 0.0f));
  EXPECT_EQ(ring.underrunFrames(), 4);

  AudioRingBuffer partial(10, -1);
  partial.push(Samples{1, 2, 3});
  EXPECT_EQ(partial.pop(5), (Samples{1, 2, 3, 0, 0}));
  EXPECT_EQ(partial.underrunFrames(), 2);
  EXPECT_EQ(partial.available(), 0);
}

TEST(AudioRingBuffer, ResyncPaddingAfterStarvation) {
  AudioRingBuffer ring(10, 6);
  // Fill every slot, then starve with the read index at 7: the padding wraps over old samples.
  ring.push(ramp(1, 10));
  ring.pop(7);
  ring.push(ramp(11, 7));
  ring.pop(11);
  ring.push(Samples{});  // an empty push leaves the ring starved
  ring.push(Samples{7, 8});
  EXPECT_EQ(ring.available(), 6);
  EXPECT_EQ(ring.pop(6), (Samples{0, 0, 0, 0, 7, 8}));
  EXPECT_EQ(ring.underrunFrames(), 1);

  // Pushes after the resync are not padded again; a push already deep enough gets no padding.
  ring.push(Samples{1});
  EXPECT_EQ(ring.available(), 1);
  ring.pop(2);
  ring.push(ramp(1, 8));
  EXPECT_EQ(ring.pop(8), ramp(1, 8));
}

// A source starves the ring for 2 samples (7 and 8 are late), then comes back, in one or two
// rounds of pushes each followed by a pop. What a pop before the padding is written finds
// beyond the cushion is late audio: the padding goes first, then at most the samples the
// underrun stood in for. A source that returns with less keeps its padding.
TEST(AudioRingBuffer, ALateSourceIsBackInStepOnceItsAudioArrives) {
  struct Round {
    std::vector<int> pushes;  // sizes, continuing the samples from 7
    Samples popped;
  };
  struct Case {
    const char* name;
    std::vector<Round> rounds;
    int64_t dropped;
    int64_t left;  // after the last pop
  };
  for (const Case& c : {
           Case{"held up: the whole stall at once", {{{4, 8}, {9, 10, 11, 12}}}, 2, 6},
           Case{"held up for longer than the cushion", {{{4, 30}, {9, 10, 11, 12}}}, 2, 28},
           Case{"held up: the stall over two pops",
                {{{1}, {0, 0, 0, 0}}, {{9}, {7, 8, 9, 10}}},
                0,
                6},
           Case{"back after a break", {{{2}, {0, 0, 0, 0}}}, 0, 2},
           Case{"back with a little more than the cushion", {{{2, 5}, {0, 0, 0, 7}}}, 0, 6},
       }) {
    SCOPED_TRACE(c.name);
    AudioRingBuffer ring(100, 6);
    ring.push(ramp(1, 6));
    ASSERT_EQ(ring.pop(4), (Samples{1, 2, 3, 4}));
    ASSERT_EQ(ring.pop(4), (Samples{5, 6, 0, 0}));
    float next = 7;
    for (const Round& round : c.rounds) {
      for (int n : round.pushes) {
        ring.push(ramp(next, n));
        next += static_cast<float>(n);
      }
      EXPECT_EQ(ring.pop(4), round.popped);
    }
    EXPECT_EQ(ring.droppedFrames(), c.dropped);
    EXPECT_EQ(ring.underrunFrames(), 2);
    EXPECT_EQ(ring.available(), c.left);
  }
}

TEST(AudioRingBuffer, WaitForAvailableWakesOnAPushAndGivesUpAtItsDeadline) {
  using namespace std::chrono_literals;
  AudioRingBuffer ring(100, 10);
  ring.push(ramp(1, 3));
  EXPECT_TRUE(ring.waitForAvailable(3, std::chrono::steady_clock::now()));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(ring.waitForAvailable(4, begin + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 50ms);

  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(2ms);
      ring.push(ramp(1, 2));
    }
  });
  EXPECT_TRUE(ring.waitForAvailable(13, std::chrono::steady_clock::now() + 10s));
  EXPECT_GE(ring.available(), 13);
  producer.join();
}

TEST(AudioRingBuffer, ClearForgetsStarvationButKeepsCounters) {
  AudioRingBuffer ring(10, 6);
  ring.pop(3);
  ring.clear();
  ring.push(Samples{5, 6});
  EXPECT_EQ(ring.available(), 2);
  EXPECT_EQ(ring.underrunFrames(), 3);
}

// A released ring holds nothing, and grows back to its whole capacity from its one slot.
TEST(AudioRingBuffer, AReleasedRingStartsEmptyAndKeepsItsCapacityAndCounters) {
  AudioRingBuffer ring(8, -1);
  ring.push(ramp(1, 6));
  ring.pop(3);
  ring.pop(4);  // one short: one frame underrun
  ring.push(ramp(7, 2));
  ring.release();
  EXPECT_EQ(ring.available(), 0);
  ring.push(ramp(10, 12));  // four more than the capacity
  EXPECT_EQ(ring.available(), 8);
  EXPECT_EQ(ring.droppedFrames(), 4);
  EXPECT_EQ(ring.pop(5), ramp(14, 5));
  ring.push(ramp(22, 4));  // across the wrap point
  EXPECT_EQ(ring.pop(8), (Samples{19, 20, 21, 22, 23, 24, 25, 0}));
  EXPECT_EQ(ring.underrunFrames(), 2);
}

TEST(AudioRingBuffer, KeepNewestDropsTheOldestUncounted) {
  AudioRingBuffer ring(4, 2);
  ring.push(ramp(1, 3));
  ring.pop(2);
  ring.push(ramp(4, 3));  // wraps: holds 3 4 5 6
  EXPECT_EQ(ring.keepNewest(6), 0);
  EXPECT_EQ(ring.keepNewest(2), 2);
  EXPECT_EQ(ring.pop(2), (Samples{5, 6}));
  EXPECT_EQ(ring.droppedFrames(), 0);
  ring.push(ramp(7, 2));
  EXPECT_EQ(ring.keepNewest(-1), 2);
  EXPECT_EQ(ring.available(), 0);
  EXPECT_EQ(ring.underrunFrames(), 0);
}

TEST(AudioRingBuffer, NonPositivePopChangesNothing) {
  AudioRingBuffer ring(10, 6);
  ring.pop(2);  // starved, 2 underruns
  for (int64_t n : {0, -5}) EXPECT_TRUE(ring.pop(n).empty());
  EXPECT_EQ(ring.underrunFrames(), 2);
  ring.push(Samples{1});
  EXPECT_EQ(ring.available(), 6) << "still starved, so the push is padded";
}

TEST(AudioRingBuffer, OverflowDropsOldest) {
  struct Case {
    const char* name;
    int64_t capacity;
    int held;
    int pushed;
    int64_t dropped;
  };
  for (const Case& c : {Case{"oversized push", 100, 10, 150, 60}, Case{"full ring", 5, 5, 2, 2},
                        Case{"exact fit", 5, 3, 2, 0}}) {
    SCOPED_TRACE(c.name);
    AudioRingBuffer ring(c.capacity, -1);
    ring.push(ramp(1, c.held));
    ring.push(ramp(static_cast<float>(c.held + 1), c.pushed));
    EXPECT_EQ(ring.droppedFrames(), c.dropped);
    const auto kept = static_cast<int>(std::min<int64_t>(c.capacity, c.held + c.pushed));
    EXPECT_EQ(ring.available(), kept);
    // The newest `kept` samples of 1 ... held + pushed, oldest first.
    EXPECT_EQ(ring.pop(kept), ramp(static_cast<float>(c.held + c.pushed - kept + 1), kept));
  }
}

TEST(AudioRingBuffer, WrapsAroundInOrder) {
  AudioRingBuffer ring(4, -1);
  ring.push(Samples{1, 2, 3});
  EXPECT_EQ(ring.pop(2), (Samples{1, 2}));
  ring.push(Samples{4, 5, 6});
  EXPECT_EQ(ring.pop(4), (Samples{3, 4, 5, 6}));
  // Overflow across the wrap point.
  ring.push(ramp(10, 3));
  ring.push(ramp(13, 3));
  EXPECT_EQ(ring.pop(4), (Samples{12, 13, 14, 15}));
  EXPECT_EQ(ring.droppedFrames(), 2);
}

// The storage grows while samples are held across its wrap point: against a plain queue of
// the same capacity, over many pushes and pops of every size, nothing moves out of order.
TEST(AudioRingBuffer, GrowingKeepsTheOrderAcrossWrapsAndOverflows) {
  for (const int64_t resync : {int64_t{-1}, int64_t{3}, int64_t{40}}) {
    SCOPED_TRACE(resync);
    const int64_t capacity = 500;
    AudioRingBuffer ring(capacity, resync);
    std::deque<float> model;
    int64_t dropped = 0;
    std::mt19937 random(7);
    float next = 1;
    for (int step = 0; step < 2000; ++step) {
      // Pushes outgrow pops on average, so the ring fills, grows and overflows.
      const auto pushed = static_cast<int>(random() % 90) + 1;
      ring.push(ramp(next, pushed));
      for (int i = 0; i < pushed; ++i) model.push_back(next++);
      while (static_cast<int64_t>(model.size()) > capacity) {
        model.pop_front();
        ++dropped;
      }
      const auto popped = static_cast<int>(random() % (model.size() + 1));
      if (popped == 0) continue;
      const Samples expected(model.begin(), model.begin() + popped);
      model.erase(model.begin(), model.begin() + popped);
      ASSERT_EQ(ring.pop(popped), expected) << "step " << step;
    }
    EXPECT_EQ(ring.droppedFrames(), dropped);
    EXPECT_EQ(ring.underrunFrames(), 0);
  }
}

// One producer and one consumer on their own threads: every sample is either popped in order
// or dropped, and every zero handed out is counted as underrun.
TEST(AudioRingBuffer, ProducerAndConsumerThreads) {
  AudioRingBuffer ring(257, -1);
  constexpr int kTotal = 200'000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int next = 1; next <= kTotal;) {
      Samples block;
      for (int i = 0; i < 37 && next <= kTotal; ++i) block.push_back(static_cast<float>(next++));
      ring.push(block);
    }
    done = true;
  });
  float last = 0;
  int64_t real = 0;
  int64_t zeros = 0;
  bool ordered = true;
  for (;;) {
    const bool finished = done.load();
    if (finished && ring.available() == 0) break;
    for (float s : ring.pop(53)) {
      if (s == 0.0f) {
        ++zeros;
        continue;
      }
      ordered = ordered && s > last;
      last = s;
      ++real;
    }
  }
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(real + ring.droppedFrames(), kTotal);
  EXPECT_EQ(zeros, ring.underrunFrames());
}

}  // namespace
}  // namespace qh
