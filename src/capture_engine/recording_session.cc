#include "capture_engine/recording_session.h"

#include <malloc.h>

#include <thread>

#include "base/diagnostics.h"
#include "capture_core/dsp.h"

namespace qh {

namespace {

class SystemTimeSource final : public SessionTimeSource {
 public:
  uint64_t monotonicNanos() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::now();
  }
};

int64_t ringCapacity(int64_t rate) { return 2 * rate + rate / 2; }

}  // namespace

std::shared_ptr<SessionTimeSource> systemTimeSource() {
  static const auto source = std::make_shared<SystemTimeSource>();
  return source;
}

std::shared_ptr<RecordingSession> RecordingSession::create(std::filesystem::path wavPath,
                                                           SampleRate sampleRate, Options options) {
  return std::shared_ptr<RecordingSession>(
      new RecordingSession(std::move(wavPath), sampleRate, std::move(options)));
}

RecordingSession::RecordingSession(std::filesystem::path wavPath, SampleRate sampleRate,
                                   Options options)
    : sampleRate_(sampleRate),
      time_(options.time ? std::move(options.time) : systemTimeSource()),
      clock_(std::make_shared<ActiveClock>()),
      scheduler_(sampleRate.hertz(), kLatencySeconds),
      useTimer_(options.timer),
      stopCatchUp_(options.stopCatchUp),
      firstAudioWait_(options.firstAudioWait) {
  const auto now = toRep(time_->wallNow());
  startedAt_ = now;
  endedAt_ = now;
  const int64_t capacity = ringCapacity(sampleRate.hertz());
  micRing_ = std::make_unique<AudioRingBuffer>(capacity, scheduler_.latencyFrames);
  systemRing_ = std::make_unique<AudioRingBuffer>(capacity, scheduler_.latencyFrames);
  writer_ = std::make_unique<StereoWavWriter>(
      std::move(wavPath), sampleRate,
      options.opener ? options.opener : WavFileOpener(openPosixWavFile));
  // The queue comes last, so a failed file creation leaves no thread behind.
  queue_ = std::make_unique<SerialQueue>("qv.capture.writer");
}

RecordingSession::~RecordingSession() {
  timer_.reset();
  if (queue_ && queue_->isCurrent()) {
    // The last owner let go inside a tick (the timer's handler holds the session only while it
    // runs). A queue cannot join its own thread, so another thread does it once this work item
    // has returned.
    std::thread([queue = std::move(queue_)] {}).detach();
    return;
  }
  // Stop the queue before the state its work items use goes away.
  queue_.reset();
}

void RecordingSession::alignStart() {
  if (firstAudioWait_.count() > 0) {
    const auto begun = std::chrono::steady_clock::now();
    const auto deadline = begun + firstAudioWait_;
    const bool mic = micRing_->waitForAvailable(1, deadline);
    const bool system = systemRing_->waitForAvailable(1, deadline);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begun);
    if (!mic || !system) {
      diagnostic(std::string("no ") +
                 (mic      ? "system audio"
                  : system ? "microphone audio"
                           : "audio") +
                 " within " + std::to_string(firstAudioWait_.count()) +
                 " ms; the recording starts without it");
    } else if (waited >= kSlowFirstAudio) {
      diagnostic("the sources' first audio took " + std::to_string(waited.count()) +
                 " ms; the recording starts with it");
    }
  }
  // Both rings end with the newest audio of their source: as long a stretch of each is the
  // same stretch of time. What the faster source delivered before that is not recorded.
  const int64_t both = std::min(micRing_->available(), systemRing_->available());
  micRing_->keepNewest(both);
  systemRing_->keepNewest(both);
}

void RecordingSession::start() {
  alignStart();
  queue_->sync([this] {
    startedAt_ = toRep(time_->wallNow());
    const uint64_t now = time_->monotonicNanos();
    clock_->start(now);
  });
  if (!useTimer_) return;
  std::weak_ptr<RecordingSession> weak = weak_from_this();
  timer_ = std::make_unique<RepeatingTimer>(*queue_, kTickPeriod, kTickLeeway, [weak] {
    if (auto self = weak.lock()) self->tick(false, self->time_->monotonicNanos());
  });
  timer_->start();
}

void RecordingSession::pushMic(std::span<const float> samples) {
  if (clock_->isPaused()) return;
  micRing_->push(samples);
}

void RecordingSession::pushSystem(std::span<const float> samples) {
  if (clock_->isPaused()) return;
  systemRing_->push(samples);
}

void RecordingSession::tickNow() {
  queue_->sync([this] { tick(false, time_->monotonicNanos()); });
}

void RecordingSession::tick(bool final, uint64_t now) {
  if (stopped_) return;
  if (clock_->isPaused() && !final) return;
  const int64_t n = scheduler_.due(clock_->active(now), final);
  // Reused blocks: a steady tick allocates nothing. The final tick also takes the rings'
  // cushion; it goes in blocks of a steady tick's size, so that stopping needs no bigger
  // buffers than recording did.
  const int64_t block =
      final ? std::max<int64_t>(1, sampleRate_.hertz() * kTickPeriod.count() / 1000) : n;
  const int64_t first = scheduler_.writtenFrames - n;
  for (int64_t done = 0; done < n; done += block) {
    const auto count = static_cast<std::size_t>(std::min(block, n - done));
    micBlock_.resize(count);
    systemBlock_.resize(count);
    frameBytes_.resize(4 * count);
    micRing_->popInto(micBlock_);
    systemRing_->popInto(systemBlock_);
    const std::span<const float> mic(micBlock_), sys(systemBlock_);
    DSP::interleaveStereo16(mic, sys, frameBytes_);
    try {
      writer_->append(frameBytes_);
    } catch (const std::exception& error) {
      fail(error);
      return;
    }
    if (audioTap_) audioTap_(AudioMix::mono(mic, sys), first + done);
    if (!final && onLevels_) onLevels_(DSP::dbfs(mic), DSP::dbfs(sys));
  }
  // The header follows the data on every tick that wrote some, so that a reader of the file
  // left by a crash finds every frame up to the last tick. One 44-byte pwrite a tick.
  if (n > 0) {
    try {
      writer_->updateHeader();
    } catch (const std::exception&) {
      // The next rewrite or the final one tries again; the appends are unaffected.
    }
  }
}

void RecordingSession::awaitSources(uint64_t now) {
  if (stopCatchUp_.count() <= 0 || clock_->isPaused()) return;
  const int64_t need =
      scheduler_.targetFrames(clock_->active(now), true) - scheduler_.writtenFrames;
  if (need <= 0) return;
  // One deadline for both: a source that delivers nothing (its device gone) costs the bound
  // once, and what arrives meanwhile from the other is kept.
  const auto deadline = std::chrono::steady_clock::now() + stopCatchUp_;
  micRing_->waitForAvailable(need, deadline);
  systemRing_->waitForAvailable(need, deadline);
}

void RecordingSession::fail(const std::exception& error) {
  stopped_ = true;
  if (timer_) timer_->cancel();
  try {
    writer_->finalize();
  } catch (const std::exception&) {
    // Best effort: the header then records the frames that reached the file.
  }
  if (onFatal_) onFatal_(error);
}

void RecordingSession::pause(std::function<void()> then) {
  std::weak_ptr<RecordingSession> weak = weak_from_this();
  queue_->post([weak, then = std::move(then)] {
    if (auto self = weak.lock()) self->pauseOnQueue(then);
  });
}

void RecordingSession::pauseOnQueue(const std::function<void()>& then) {
  if (stopped_ || clock_->isPaused()) return;
  // The flush and the pause share one instant, so the flush covers exactly the time before it.
  const uint64_t now = time_->monotonicNanos();
  tick(true, now);
  // A write failure in that flush stopped the session: it is not paused, it is over.
  if (stopped_) return;
  if (!clock_->pause(now)) return;
  if (then) then();
}

void RecordingSession::resume(std::function<void()> then) {
  std::weak_ptr<RecordingSession> weak = weak_from_this();
  queue_->post([weak, then = std::move(then)] {
    if (auto self = weak.lock()) self->resumeOnQueue(then);
  });
}

void RecordingSession::resumeOnQueue(const std::function<void()>& then) {
  if (stopped_ || !clock_->isPaused()) return;
  micRing_->clear();
  systemRing_->clear();
  if (!clock_->resume(time_->monotonicNanos())) return;
  if (then) then();
}

bool RecordingSession::isStopped() {
  return queue_->sync([this] { return stopped_; });
}

uint64_t RecordingSession::stopWriting() {
  if (timer_) timer_->cancel();
  return queue_->sync([this] {
    const uint64_t now = time_->monotonicNanos();
    if (!stopped_) {
      // The same instant for the flush and the result, so the file holds exactly the frames of
      // the active time returned; the wait for the sources comes after it.
      const auto ended = time_->wallNow();
      awaitSources(now);
      tick(true, now);
      stopped_ = true;
      endedAt_ = toRep(ended);
      pausedNanosAtStop_ = clock_->pausedNanos(now);
    }
    return clock_->active(now);
  });
}

void RecordingSession::closeFile() {
  queue_->sync([this] { closeFileOnQueue(); });
}

void RecordingSession::closeFileOnQueue() {
  if (fileClosed_) return;
  writer_->finalize();
  fileClosed_ = true;
  releaseBuffers();
}

RecordingSession::Summary RecordingSession::finalize() {
  return queue_->sync([this] {
    closeFileOnQueue();
    Summary summary;
    summary.sha256 = StereoWavWriter::sha256Hex(writer_->wavPath());
    summary.wavPath = writer_->wavPath();
    summary.frames = writer_->framesWritten();
    summary.startedAt = startedAt();
    summary.endedAt = endedAt();
    summary.pausedMs = static_cast<int64_t>(pausedNanosAtStop_ / 1'000'000);
    return summary;
  });
}

// The file is whole: what held its audio goes back to the system before the hash, whose library
// is loaded only now, so that finishing needs no more memory than recording did.
void RecordingSession::releaseBuffers() {
  micRing_->release();
  systemRing_->release();
  std::vector<float>().swap(micBlock_);
  std::vector<float>().swap(systemBlock_);
  std::vector<uint8_t>().swap(frameBytes_);
  // Freed blocks inside the heap stay resident until trimmed.
  ::malloc_trim(0);
}

CaptureSession::RingCounts RecordingSession::ringCounts() const {
  return {static_cast<uint64_t>(micRing_->underrunFrames()),
          static_cast<uint64_t>(systemRing_->underrunFrames()),
          static_cast<uint64_t>(micRing_->droppedFrames()),
          static_cast<uint64_t>(systemRing_->droppedFrames())};
}

std::chrono::system_clock::time_point RecordingSession::startedAt() const {
  return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(startedAt_));
}

std::chrono::system_clock::time_point RecordingSession::endedAt() const {
  return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(endedAt_));
}

}  // namespace qh
