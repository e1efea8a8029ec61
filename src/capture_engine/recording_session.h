// Two independently clocked mono streams become one aligned stereo WAV, written on a timer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/dispatch.h"
#include "capture_core/active_clock.h"
#include "capture_core/audio_ring_buffer.h"
#include "capture_core/frame_scheduler.h"
#include "capture_core/sample_rate.h"
#include "capture_core/wav_file.h"

namespace qh {

// Where the session reads "now". Production uses the real clocks; tests script them.
class SessionTimeSource {
 public:
  virtual ~SessionTimeSource() = default;
  // Any thread. CLOCK_MONOTONIC in nanoseconds (does not advance while the machine sleeps).
  virtual uint64_t monotonicNanos() = 0;
  // Any thread.
  virtual std::chrono::system_clock::time_point wallNow() = 0;
};

// std::chrono::steady_clock and system_clock.
std::shared_ptr<SessionTimeSource> systemTimeSource();

struct RecordingSessionOptions {
  std::shared_ptr<SessionTimeSource> time;  // null: systemTimeSource()
  WavFileOpener opener;                     // null: openPosixWavFile
  bool timer = true;                        // false: ticks come only from tickNow()
  // How long the stop waits for the sources' audio of the time before it (real time).
  std::chrono::milliseconds stopCatchUp{250};
  // How long the start waits for the first audio of both sources (real time). A sink that
  // rendered ahead for a player with a big buffer (PulseAudio's null sink, 2 s for paplay)
  // gives a new monitor stream nothing until it renders again, up to 2 s later: the sound of
  // that time is gone for every recorder, and a clock started before it would record a hole.
  std::chrono::milliseconds firstAudioWait{2200};
};

// The recording session as its owner drives it. RecordingSession is the implementation; the
// recorder's tests script a fake.
class CaptureSession {
 public:
  struct Summary {
    std::filesystem::path wavPath;
    int64_t frames = 0;
    std::chrono::system_clock::time_point startedAt;
    std::chrono::system_clock::time_point endedAt;
    int64_t pausedMs = 0;
    std::string sha256;
  };
  // Frames each ring padded (underrun) or lost (dropped) so far.
  struct RingCounts {
    uint64_t micUnderrun = 0, systemUnderrun = 0, micDropped = 0, systemDropped = 0;
  };
  using LevelsCallback = std::function<void(double micDbfs, double systemDbfs)>;
  using FatalCallback = std::function<void(const std::exception& error)>;
  // The mono mix of a chunk just written and the file index of its first frame.
  using AudioTap = std::function<void(const std::vector<float>& samples, int64_t startFrame)>;

  virtual ~CaptureSession() = default;

  // Before start(), from the thread that will call start(). All three run on the session's queue.
  virtual void setOnLevels(LevelsCallback callback) = 0;
  virtual void setOnFatal(FatalCallback callback) = 0;
  virtual void setAudioTap(AudioTap tap) = 0;
  // Any thread. The recording's time base, which the video shares.
  virtual const std::shared_ptr<ActiveClock>& clock() const = 0;
  // Any thread but the queue.
  virtual void start() = 0;
  // Source queues.
  virtual void pushMic(std::span<const float> samples) = 0;
  virtual void pushSystem(std::span<const float> samples) = 0;
  // Any thread.
  virtual bool isPaused() const = 0;
  virtual void clearMicRing() = 0;
  virtual void clearSystemRing() = 0;
  virtual RingCounts ringCounts() const = 0;
  virtual std::chrono::system_clock::time_point startedAt() const = 0;
  // Any thread. `then` runs on the session's queue only when the pause or resume took effect.
  virtual void pause(std::function<void()> then) = 0;
  virtual void resume(std::function<void()> then) = 0;
  // Any thread but the queue (each waits for it).
  virtual bool isStopped() = 0;
  virtual uint64_t stopWriting() = 0;
  // Completes the file (header, sync, close); finalize() does it too when it was not done.
  // Throws std::exception whose what() describes the failure.
  virtual void closeFile() = 0;
  // Throws std::exception whose what() describes the failure.
  virtual Summary finalize() = 0;
};

// The microphone goes to the left channel, system audio to the right. The file's frame count
// follows the active clock, not the sources: a source that delivers too little is padded with
// silence, one that delivers too much loses its oldest samples (both counted by the rings).
//
// Every tick, pause, resume, stop and finalise runs on the writer queue "qv.capture.writer";
// the callbacks are called there too and must not wait for that queue.
class RecordingSession final : public CaptureSession,
                               public std::enable_shared_from_this<RecordingSession> {
 public:
  using Options = RecordingSessionOptions;

  static constexpr double kLatencySeconds = 0.3;
  static constexpr std::chrono::milliseconds kTickPeriod{100};
  static constexpr std::chrono::milliseconds kTickLeeway{5};
  // A first audio later than this is said on standard error.
  static constexpr std::chrono::milliseconds kSlowFirstAudio{300};

  // Any thread. Creates the WAV file; throws FileError when it cannot.
  static std::shared_ptr<RecordingSession> create(std::filesystem::path wavPath,
                                                  SampleRate sampleRate, Options options = {});
  ~RecordingSession() override;
  RecordingSession(const RecordingSession&) = delete;
  RecordingSession& operator=(const RecordingSession&) = delete;

  // Before start(), from the thread that will call start().
  void setOnLevels(LevelsCallback callback) override { onLevels_ = std::move(callback); }
  void setOnFatal(FatalCallback callback) override { onFatal_ = std::move(callback); }
  void setAudioTap(AudioTap tap) override { audioTap_ = std::move(tap); }

  // Any thread but the queue. Waits until both sources delivered (at most the options'
  // `firstAudioWait`), then keeps in each ring only as much of what came before as the other
  // holds, so that both channels begin at the same moment, and starts the clock and the 100 ms
  // timer there. A source still silent at the deadline starts as one that fell behind.
  void start() override;

  // Source queues. Dropped while paused; accepted before start() (its newest part, as much as
  // both sources delivered, becomes the first audio).
  void pushMic(std::span<const float> samples) override;
  void pushSystem(std::span<const float> samples) override;

  // Any thread.
  bool isPaused() const override { return clock_->isPaused(); }
  void clearMicRing() override { micRing_->clear(); }
  void clearSystemRing() override { systemRing_->clear(); }
  RingCounts ringCounts() const override;
  // Any thread. Later, on the queue: final flush, pause the clock, then `then` (on the queue),
  // only when the pause took effect.
  void pause(std::function<void()> then = {}) override;
  // Any thread. Later, on the queue: clear both rings, resume the clock, then `then`, only when
  // the resume took effect.
  void resume(std::function<void()> then = {}) override;

  // Any thread but the queue (each waits for it).
  bool isStopped() override;
  // Cancels the timer, writes everything due, marks the session stopped; returns the active
  // nanoseconds (also on a second call). The sources deliver the last moments before the stop
  // a little later (the server sends a fragment at a time): it waits up to the options'
  // `stopCatchUp` for them, so that they are written and not counted as underruns.
  uint64_t stopWriting() override;
  // Final header, fsync, close. Throws FileError.
  void closeFile() override;
  // closeFile() unless done, then the SHA-256. Throws FileError.
  Summary finalize() override;
  // One regular tick at the time source's current time (what the timer runs).
  void tickNow();

  // Any thread.
  SampleRate sampleRate() const { return sampleRate_; }
  std::chrono::system_clock::time_point startedAt() const override;
  std::chrono::system_clock::time_point endedAt() const;
  const std::shared_ptr<ActiveClock>& clock() const override { return clock_; }
  AudioRingBuffer& micRing() { return *micRing_; }
  AudioRingBuffer& systemRing() { return *systemRing_; }
  Queue& queue() { return *queue_; }

 private:
  RecordingSession(std::filesystem::path wavPath, SampleRate sampleRate, Options options);
  void tick(bool final, uint64_t now);
  void closeFileOnQueue();
  void releaseBuffers();
  void awaitSources(uint64_t now);
  void alignStart();
  void fail(const std::exception& error);
  void pauseOnQueue(const std::function<void()>& then);
  void resumeOnQueue(const std::function<void()>& then);
  static int64_t toRep(std::chrono::system_clock::time_point t) {
    return t.time_since_epoch().count();
  }

  const SampleRate sampleRate_;
  std::shared_ptr<SessionTimeSource> time_;
  std::shared_ptr<ActiveClock> clock_;
  std::unique_ptr<SerialQueue> queue_;
  std::unique_ptr<AudioRingBuffer> micRing_;
  std::unique_ptr<AudioRingBuffer> systemRing_;
  FrameScheduler scheduler_;                 // queue only
  std::vector<float> micBlock_;              // queue only: reused by every tick
  std::vector<float> systemBlock_;           // queue only
  std::vector<uint8_t> frameBytes_;          // queue only
  std::unique_ptr<StereoWavWriter> writer_;  // queue only
  bool fileClosed_ = false;                  // queue only
  bool useTimer_;
  std::chrono::milliseconds stopCatchUp_;
  std::chrono::milliseconds firstAudioWait_;
  std::unique_ptr<RepeatingTimer> timer_;
  LevelsCallback onLevels_;
  FatalCallback onFatal_;
  AudioTap audioTap_;
  // Written on the queue, read anywhere.
  std::atomic<int64_t> startedAt_;
  std::atomic<int64_t> endedAt_;
  bool stopped_ = false;            // queue only
  uint64_t pausedNanosAtStop_ = 0;  // queue only
};

}  // namespace qh
