// The OpenMP entry points Debian's libsoxr is linked against, for a team of one thread: the
// resampler asks libsoxr for one thread, so its parallel loops never start, and this stands in
// for libgomp (its whole runtime, 0.3 MiB resident, mapped only for those references). Built as
// libgomp.so.1 beside libqh_soxr.so, which names it before libsoxr, so that libsoxr's dependency
// is met by it; where the real runtime is already loaded (FFmpeg's resampler brings it for
// video) the dynamic linker takes that one instead. The symbols carry libgomp's versions
// (openmp_one_thread.map).
#include <atomic>

namespace {

// libgomp's omp_lock_t: a four-byte word, 0 free and 1 held. (Its omp.h is not included: its
// declarations' exception specifications differ between compilers.)
struct OmpLock {
  alignas(4) int word;
};

std::atomic_ref<int> word(OmpLock* lock) { return std::atomic_ref<int>(lock->word); }

}  // namespace

extern "C" {

// A parallel region of one thread is the region run once, here.
__attribute__((visibility("default"))) void GOMP_parallel(void (*fn)(void*), void* data,
                                                          unsigned /*threads*/,
                                                          unsigned /*flags*/) {
  fn(data);
}

__attribute__((visibility("default"))) int omp_get_num_threads() { return 1; }
__attribute__((visibility("default"))) int omp_get_thread_num() { return 0; }

// libsoxr's converters on different threads may share state behind these locks.
__attribute__((visibility("default"))) void omp_init_lock(OmpLock* lock) {
  word(lock).store(0, std::memory_order_relaxed);
}
__attribute__((visibility("default"))) void omp_destroy_lock(OmpLock* /*lock*/) {}
__attribute__((visibility("default"))) void omp_set_lock(OmpLock* lock) {
  std::atomic_ref<int> held = word(lock);
  int expected = 0;
  while (!held.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    if (expected != 0) held.wait(expected, std::memory_order_relaxed);
    expected = 0;
  }
}
__attribute__((visibility("default"))) void omp_unset_lock(OmpLock* lock) {
  std::atomic_ref<int> held = word(lock);
  held.store(0, std::memory_order_release);
  held.notify_one();
}

}  // extern "C"
