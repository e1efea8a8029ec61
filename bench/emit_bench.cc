// Events per second through the emitter: encoded on the caller's thread, written by the queue
// to /dev/null. The flush at the end keeps the writes inside the measured time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "helper/emitter.h"
#include "helper/events.h"

namespace {

void emitEvents(benchmark::State& state, const nlohmann::ordered_json& event) {
  int fd = ::open("/dev/null", O_WRONLY);
  if (fd < 0) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  {
    qh::Emitter emitter(fd);
    for (auto _ : state) emitter.emit(event);
    emitter.flush();
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

void BM_EmitLevels(benchmark::State& state) {
  emitEvents(state, qh::LevelsEvent{-23.4, -61.2}.toJson());
}
BENCHMARK(BM_EmitLevels);

void BM_EmitResult(benchmark::State& state) {
  qh::ResultEvent result{"/home/user/Recordings/2025-03-07 meeting.wav",
                         "linux-process-tap",
                         "process",
                         "2025-03-07T14:05:09.042Z",
                         "2025-03-07T15:05:09.042Z",
                         3600000,
                         12000,
                         48000,
                         172800000,
                         {480, 0},
                         {0, 96},
                         std::string(64, 'e'),
                         qh::NullableVideoResult()};
  emitEvents(state, result.toJson());
}
BENCHMARK(BM_EmitResult);

// Building the event value as producers do, then emitting it.
void BM_BuildAndEmitLevels(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY);
  if (fd < 0) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  {
    qh::Emitter emitter(fd);
    double level = -60;
    for (auto _ : state) {
      emitter.emit(qh::LevelsEvent{level, -level / 2}.toJson());
      level += 0.1;
    }
    emitter.flush();
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndEmitLevels);

}  // namespace
