// The OpenMP stand-in that meets libsoxr's dependency (src/capture_core/soxr/).
#include <gtest/gtest.h>
#include <omp.h>

#include <thread>
#include <vector>

// Declared by hand because omp.h leaves this libgomp entry point out. C linkage keeps the name
// unmangled so that it links.
extern "C" void GOMP_parallel(void (*fn)(void*), void* data, unsigned threads, unsigned flags);

namespace {

// Four threads are requested and one must do. The number starts at -1, so a 0 proves that the
// region stored it.
TEST(OpenMpOneThread, AParallelRegionRunsOnceOnTheCallingThreadAsATeamOfOne) {
  struct Seen {
    int runs = 0;
    int threads = 0;
    int number = -1;
    std::thread::id on;
  } seen;
  GOMP_parallel(
      [](void* data) {
        auto* s = static_cast<Seen*>(data);
        ++s->runs;
        s->threads = omp_get_num_threads();
        s->number = omp_get_thread_num();
        s->on = std::this_thread::get_id();
      },
      &seen, 4, 0);
  EXPECT_EQ(seen.runs, 1);
  EXPECT_EQ(seen.threads, 1);
  EXPECT_EQ(seen.number, 0);
  EXPECT_EQ(seen.on, std::this_thread::get_id());
}

TEST(OpenMpOneThread, ALockKeepsThreadsOutOfEachOthersWay) {
  omp_lock_t lock;
  omp_init_lock(&lock);
  long counter = 0;  // unguarded but for the lock
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        omp_set_lock(&lock);
        // Read and write are split by a yield to invite other threads in between. If the lock let
        // two in, both would store the same value and the total would fall short of 4 * 20000 =
        // 80000.
        const long before = counter;
        std::this_thread::yield();
        counter = before + 1;
        omp_unset_lock(&lock);
      }
    });
  }
  for (auto& t : threads) t.join();
  omp_destroy_lock(&lock);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

}  // namespace
