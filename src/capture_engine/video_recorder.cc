/*
 * Writes the MP4 of a recording: pictures from a capture stream and mono audio chunks, both placed
 * by the active clock shared with the audio session. Work that may wait for the capture service
 * (set-up, window searches, letting streams go) runs on `tasks_`, while the writer, the state
 * machine and the current stream are worked on `queue_`. openOutput() leaves a file or an error
 * that setUp() picks up, so it has to come before start(). setUp() hands stream and writer to
 * install(); from then on takePicture(), takeAudio() and the watchdog feed the writer. stop() ends
 * the stream first and then finishes the file.
 */
#include "capture_engine/video_recorder.h"

#include <algorithm>
#include <filesystem>

#include "capture_core/wav_file.h"

namespace qh {

namespace {

using namespace std::chrono_literals;

// Pictures waiting for the video queue beyond this are skipped at the stream: a stalled queue
// costs a few pictures, never memory without bound.
constexpr int64_t kMaxPicturesInFlight = 4;

constexpr double kFinishAudioWaitSeconds = 3;
constexpr double kFinishTimeoutSeconds = 60;
// For the destructor and stop(), which wait on the caller's thread. Stops made on the video queue
// pass 0 ms instead.
constexpr auto kStreamStopTimeout = 5s;

// No default case, so a compiler can point out a kind added later. streamStopped() builds on the
// fallback: for a window target, encoderFailed there is taken as a lost window and not as the end.
VideoUnavailableReason reasonFor(const CaptureError& error) {
  switch (error.kind) {
    case CaptureError::Kind::stoppedByUser:
      return VideoUnavailableReason::stoppedByUser;
    case CaptureError::Kind::declined:
      return VideoUnavailableReason::permissionDenied;
    case CaptureError::Kind::other:
      break;
  }
  return VideoUnavailableReason::encoderFailed;
}

std::string rawText(VideoUnavailableReason reason) { return std::string(rawValue(reason)); }

// The candidates of the capture service's windows, in its order.
std::optional<WindowInfo> pickWindow(const CaptureContent& content, int32_t pid) {
  std::vector<WindowCandidate> candidates;
  candidates.reserve(content.windows.size());
  for (const WindowInfo& w : content.windows) {
    // Owner pids of 0 or less all become -1, which no real process has.
    candidates.push_back({w.id, w.ownerPid > 0 ? w.ownerPid : -1, static_cast<double>(w.width),
                          static_cast<double>(w.height), w.onScreen, w.layer});
  }
  auto chosen = WindowSelection::pick(candidates, pid);
  if (!chosen) return std::nullopt;
  // The choice carries only an id, so the full record is looked up again in the same content.
  for (const WindowInfo& w : content.windows) {
    if (w.id == chosen->windowID) return w;
  }
  return std::nullopt;
}

}  // namespace

// Opens no file and starts no capture. Two queues are needed because reacquire() waits on `tasks_`
// for `queue_`; the reverse wait would deadlock, so the video queue only posts to the task queue.
VideoRecorder::VideoRecorder(VideoOptions options, SampleRate sampleRate,
                             std::shared_ptr<ActiveClock> clock, Environment environment)
    : opts_(std::move(options)),
      sampleRate_(sampleRate),
      clock_(std::move(clock)),
      env_(std::move(environment)),
      machine_(opts_.target, opts_.fps, kKeepaliveNanos),
      queue_(std::make_unique<SerialQueue>("qv.capture.video")),
      tasks_(std::make_unique<SerialQueue>("qv.capture.video.setup")) {}

VideoRecorder::~VideoRecorder() {
  // A set-up or search still waiting for the capture service finishes first; what it would
  // hand over finds `stopping_` set.
  queue_->sync([this] { stopping_ = true; });
  tasks_.reset();
  // Runs behind everything the task queue posted, so an install() still under way has finished by
  // now and its stream cannot be missed.
  std::shared_ptr<VideoCaptureStream> stream = queue_->sync([this] {
    if (watchdog_) watchdog_->cancel();
    watchdog_.reset();
    return std::move(stream_);
  });
  // Stopped on the calling thread, so the video queue stays free to run what the stream still
  // posts.
  if (stream) stream->stop(kStreamStopTimeout);
  stream.reset();
  // Handlers and posted work hold a plain `this`: the queue must run dry after the stream is gone
  // and before the members are.
  queue_->drainAndStop();
}

// Has to be on the time scale `clock_` was started with, since its values go straight into
// clock_->active().
uint64_t VideoRecorder::uptime() const {
  if (env_.uptimeNanos) return env_.uptimeNanos();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Called from the task queue, the video queue and so possibly from both at once; the diagnostic
// callback must bear that.
void VideoRecorder::log(const std::string& text) const {
  if (env_.diagnostic) env_.diagnostic(text);
}

// Reached only from work on the video queue, so the emit callback runs there and must not wait for
// that queue.
void VideoRecorder::emitAll(const std::vector<VideoEvent>& events) const {
  for (const VideoEvent& event : events) {
    if (env_.emit) env_.emit(event);
  }
}

// Failures other than a busy path do not reach the caller: they are kept in `outputError_`, and
// setUp() later reports the video as unavailable.
void VideoRecorder::openOutput() {
  const std::filesystem::path& mp4Path = opts_.mp4Path;
  try {
    if (mp4Path.has_parent_path()) std::filesystem::create_directories(mp4Path.parent_path());
    OutputFile::removeStaleFinish(mp4Path);
    output_ = std::make_shared<OutputFile>(OutputFile::open(mp4Path));
  } catch (const FileError& e) {
    // A file in use is the one failure the caller has to deal with itself.
    if (e.errorNumber == EBUSY) throw;
    outputError_ = e.what();
  } catch (const std::exception& e) {
    outputError_ = e.what();
  }
}

// Returns at once; success or failure is reported later through the emit callback.
void VideoRecorder::start() {
  tasks_->post([this] { setUp(); });
}

// `id` travels with the stopped handler so that a late message from a replaced stream can be told
// from one of the current stream.
VideoCaptureStream::Handlers VideoRecorder::handlersFor(uint64_t id) {
  VideoCaptureStream::Handlers handlers;
  const bool paced = env_.capture && env_.capture->offersEverySlot();
  const uint64_t interval = machine_.frameIntervalNanos();
  struct Slots {
    std::optional<uint64_t> first;  // active time of the first offer
    int64_t offered = 0;
    int64_t missed = 0;  // counted in picturesLost_
  };
  // `slots` lives inside the handler, so a stream made by reacquire() counts from its own first
  // offer. It has no lock and needs the stream to call one picture at a time; the shared counters
  // have theirs.
  handlers.picture = [this, paced, interval, slots = Slots()](const VideoPicture& picture,
                                                              FrameStatus status) mutable {
    // Counted in active time, so a pause opens no gap that would look like missed slots.
    if (paced && !clock_->isPaused()) {
      // The slots since the first offer, less the offers: what the stream never took. Late
      // offers that catch up bring it down again; they are crowded out in the MP4 and counted
      // there as late.
      const uint64_t active = clock_->active(uptime());
      if (!slots.first) slots.first = active;
      ++slots.offered;
      const uint64_t elapsed = active > *slots.first ? active - *slots.first : 0;
      // With a 40 ms interval and 200 ms since the first offer, 200 / 40 + 1 = 6 slots have begun;
      // if this is the 4th offer, 2 were missed. The + 1 is the slot of the first offer itself,
      // and an early offer is held at 0.
      const int64_t missed =
          std::max<int64_t>(0, static_cast<int64_t>(elapsed / interval) + 1 - slots.offered);
      if (missed != slots.missed) {
        std::lock_guard lock(picturesLost_.lock);
        // Only the change is added, and it may be negative when late offers catch up. The total
        // thus stays right across several streams.
        picturesLost_.v.neverTaken += missed - slots.missed;
        slots.missed = missed;
      }
    }
    // An idle picture is the one before it again: the keepalive repeats that when needed.
    if (status != FrameStatus::complete) return;
    {
      std::unique_lock lock(picturesInFlight_.lock);
      if (picturesInFlight_.v >= kMaxPicturesInFlight) {
        // Released first, so that the two locks are never held together here.
        lock.unlock();
        std::lock_guard lost(picturesLost_.lock);
        ++picturesLost_.v.late;
        return;
      }
      ++picturesInFlight_.v;
    }
    queue_->post([this, picture] {
      {
        std::lock_guard lock(picturesInFlight_.lock);
        // Counted down before the work, so the limit applies to waiting pictures and not to the
        // one being written.
        --picturesInFlight_.v;
      }
      takePicture(picture);
    });
  };
  handlers.stopped = [this, id](const CaptureError& error) {
    // Posted, not handled in place: streamStopped() may let go of the very stream that is calling.
    queue_->post([this, id, error] { streamStopped(id, error); });
  };
  return handlers;
}

// --- Set-up ----------------------------------------------------------------------------------

void VideoRecorder::setUp() {
  // Runs on the task queue. Each step that fails reports through fail() and returns, after undoing
  // what the earlier steps made.
  if (auto missing = env_.capture->missingPermission()) {
    fail(VideoUnavailableReason::permissionDenied, *missing);
    return;
  }
  Plan planned;
  try {
    planned = plan(env_.capture->content());
  } catch (const VideoSetupError& e) {
    fail(e.reason, e.message);
    return;
  } catch (const CaptureError& e) {
    fail(reasonFor(e), "shareable content: " + e.description);
    return;
  }

  // Looked at only after the plan, so a missing permission or window is reported as such even when
  // the file could not be opened either.
  if (outputError_) {
    fail(VideoUnavailableReason::encoderFailed, "MP4 writer: " + *outputError_);
    return;
  }
  auto config = MP4Writer::Config::standard(opts_, planned.size, sampleRate_);
  config.file = output_;
  std::unique_ptr<MP4Writer> writer;
  try {
    writer = env_.makeWriter(config);
  } catch (const MP4Writer::WriterError& e) {
    fail(VideoUnavailableReason::encoderFailed, "MP4 writer: " + e.description);
    return;
  } catch (const std::exception& e) {
    fail(VideoUnavailableReason::encoderFailed, std::string("MP4 writer: ") + e.what());
    return;
  }

  const CaptureStreamConfig streamConfig{planned.size, opts_.fps, true};
  uint64_t id;
  {
    std::lock_guard lock(nextStreamId_.lock);
    // Taken before the stream exists, because its handlers are built with the id.
    id = ++nextStreamId_.v;
  }
  std::shared_ptr<VideoCaptureStream> stream;
  try {
    stream = env_.capture->makeStream(planned.filter, streamConfig, handlersFor(id));
    // Pictures may arrive from here on; until install() has set the writer, takePicture() drops
    // them.
    stream->start();
  } catch (const CaptureError& e) {
    stream.reset();
    writer->cancel();
    fail(reasonFor(e), "capture start: " + e.description);
    return;
  }
  // Posted work must be copyable: the writer travels in a shared holder.
  auto held = std::make_shared<std::unique_ptr<MP4Writer>>(std::move(writer));
  queue_->post([this, stream = std::move(stream), held, planned, streamConfig, id]() mutable {
    install(std::move(stream), std::move(*held), planned, streamConfig, id);
  });
}

// Touches no recorder state, so it may run on the task queue. Throws VideoSetupError when there is
// nothing to capture.
VideoRecorder::Plan VideoRecorder::plan(const CaptureContent& content) const {
  Plan p;
  if (opts_.target.isScreen()) {
    if (content.displays.empty()) {
      throw VideoSetupError{VideoUnavailableReason::encoderFailed, "no display"};
    }
    // With several displays, the first one listed is recorded.
    const DisplayInfo& display = content.displays.front();
    std::vector<int32_t> excluded;
    for (const CaptureApplication& app : content.applications) {
      if (ScreenExclusion::excludes(app.pid, app.appId, env_.ownPid, env_.parentPid)) {
        excluded.push_back(app.pid);
      }
    }
    p.filter = CaptureFilter::screen(display, std::move(excluded));
    p.size = VideoSizing::fit(static_cast<double>(display.width),
                              static_cast<double>(display.height), opts_.quality);
    p.label = "screen";
    return p;
  }
  auto window = pickWindow(content, opts_.target.pid());
  if (!window) {
    throw VideoSetupError{VideoUnavailableReason::noWindow,
                          "no on-screen window for the target process"};
  }
  p.filter = CaptureFilter::window(window->id);
  // One point is one pixel on X11.
  p.size = VideoSizing::fit(static_cast<double>(window->width), static_cast<double>(window->height),
                            opts_.quality);
  // watch() polls this id to notice that the window has gone.
  p.windowId = window->id;
  p.label = "window";
  return p;
}

// For failures before the stream is installed; failActive() is the counterpart afterwards. It is
// called on the task queue, so the state change is posted to the video queue. The stored pre-roll
// goes too, as there will be no movie to put it in.
void VideoRecorder::fail(VideoUnavailableReason reason, const std::string& message) {
  log("video unavailable (" + rawText(reason) + "): " + message);
  queue_->post([this, reason] {
    preRoll_.clear();
    preRollFrames_ = 0;
    emitAll(machine_.failed(reason));
  });
}

void VideoRecorder::install(std::shared_ptr<VideoCaptureStream> stream,
                            std::unique_ptr<MP4Writer> writer, const Plan& planned,
                            const CaptureStreamConfig& config, uint64_t streamId) {
  queue_->assertCurrent("install");
  // The stop came while set-up was still running. Nothing was handed over yet, so both the stream
  // and the writer are given up here.
  if (stopping_) {
    stream->stop(0ms);
    release(std::move(stream));
    writer->cancel();
    return;
  }
  writer_ = std::move(writer);
  stream_ = std::move(stream);
  streamId_ = streamId;
  streamConfig_ = config;
  streamAlive_ = true;
  windowID_ = planned.windowId;
  // Worked out for the log line only.
  const auto bitrate = VideoBitrate::video(planned.size, opts_.fps, opts_.quality);
  log("video: " + planned.label + " at " + planned.size.description() + ", " +
      std::to_string(opts_.fps) + " fps, " + std::to_string(bitrate / 1000) + " kbps");
  // Comes before the watchdog, because watch() does nothing unless the machine is recording.
  emitAll(machine_.started(planned.size));
  // takeAudio() shares this queue, so no newer chunk can get in before the stored ones. Each keeps
  // its own start frame.
  for (auto& [samples, start] : preRoll_) writer_->appendAudio(samples, start);
  preRoll_.clear();
  preRollFrames_ = 0;
  startWatchdog();
}

// Streams are stopped and let go on the task queue: a stream's teardown waits for its server,
// which the video queue must not.
void VideoRecorder::release(std::shared_ptr<VideoCaptureStream> stream) {
  if (!stream) return;
  if (tasks_) {
    tasks_->post([stream = std::move(stream)]() mutable { stream.reset(); });
  }
}

// --- Frames and audio --------------------------------------------------------------------------

void VideoRecorder::takePicture(const VideoPicture& picture) {
  queue_->assertCurrent("takePicture");
  if (stopping_ || !writer_ || picture.empty()) return;
  const uint64_t now = uptime();
  const uint64_t active = clock_->active(now);
  // Both values are active time. A picture that waited in the queue past the end of the recording
  // is left out.
  if (endNanos_ && active > *endNanos_) return;
  const bool paused = clock_->isPaused();
  const auto decision = machine_.frame(active, paused);
  if (!decision.appends()) {
    // Recording, yet too close behind the last picture: on a stream that offers every slot,
    // the last one came late and this one is lost for it.
    if (env_.capture->offersEverySlot() && !paused && machine_.targetPresent() &&
        machine_.status() == VideoStateMachine::Status::recording) {
      std::lock_guard lost(picturesLost_.lock);
      ++picturesLost_.v.late;
    }
    return;
  }
  // Kept for watch(), which writes it again when no new picture comes.
  lastFrame_ = picture;
  if (!firstPictureNanos_) firstPictureNanos_ = decision.ptsNanos;
  writer_->appendVideo(picture, decision.ptsNanos);
  checkWriter();
}

// Never blocks on the video queue: when too many chunks are waiting, this one is counted and
// dropped. The samples are mono, so their number is the number of frames.
void VideoRecorder::audio(const std::vector<float>& samples, int64_t startFrame) {
  {
    std::unique_lock lock(inFlight_.lock);
    if (inFlight_.v >= kMaxHandoffsInFlight) {
      lock.unlock();
      std::lock_guard dropped(handoffDropped_.lock);
      handoffDropped_.v += static_cast<int64_t>(samples.size());
      return;
    }
    ++inFlight_.v;
  }
  queue_->post([this, samples, startFrame] {
    {
      std::lock_guard lock(inFlight_.lock);
      --inFlight_.v;
    }
    takeAudio(samples, startFrame);
  });
}

void VideoRecorder::takeAudio(const std::vector<float>& samples, int64_t startFrame) {
  queue_->assertCurrent("takeAudio");
  if (stopping_) return;
  // Tested ahead of the status below, which turns audio away once the video is unavailable.
  if (failedAtNanos_) {
    // The pictures ended there (the user ended the share), but the sound of the moments before
    // it reaches the video later, through the session's cushion: the movie keeps it up to that
    // end, so that both tracks end where the result says.
    if (!writer_ || writer_->failed()) return;
    const uint64_t rate = sampleRate_.hertz();
    // Whole seconds and the rest are converted apart, because nanoseconds times 48,000 would
    // overflow 64 bits after about four days. For an end at 2.5 s at 48 kHz: 2 * 48,000 +
    // 500,000,000 * 48,000 / 1,000,000,000 = 120,000.
    const auto endFrame =
        static_cast<int64_t>(*failedAtNanos_ / 1'000'000'000u * rate +
                             *failedAtNanos_ % 1'000'000'000u * rate / 1'000'000'000u);
    // With an end at frame 120,000, a chunk of 4,800 starting at 117,600 keeps 2,400 samples. A
    // chunk starting at or after the end gives 0 or less and is dropped.
    const int64_t count = std::min(static_cast<int64_t>(samples.size()), endFrame - startFrame);
    if (count <= 0) return;
    if (count == static_cast<int64_t>(samples.size())) {
      writer_->appendAudio(samples, startFrame);
    } else {
      writer_->appendAudio(std::vector<float>(samples.begin(), samples.begin() + count),
                           startFrame);
    }
    return;
  }
  switch (machine_.status()) {
    case VideoStateMachine::Status::unavailable:
    case VideoStateMachine::Status::stopped:
      return;
    case VideoStateMachine::Status::recording:
      if (writer_) {
        writer_->appendAudio(samples, startFrame);
        checkWriter();
      }
      return;
    case VideoStateMachine::Status::starting:
      break;
  }
  // Set-up is still running and there is no writer yet: the audio is stored until install() writes
  // it or fail() discards it.
  preRoll_.emplace_back(samples, startFrame);
  preRollFrames_ += static_cast<int64_t>(samples.size());
  const auto limit = static_cast<int64_t>(sampleRate_.asDouble() * kPreRollSeconds);
  size_t drop = 0;
  // Whole chunks go, oldest first. With a limit of 10,000 frames and chunks of 4,800, the third
  // makes 14,400, so the first is dropped and 9,600 stay. A single chunk above the limit is
  // dropped as well.
  while (preRollFrames_ > limit && drop < preRoll_.size()) {
    preRollFrames_ -= static_cast<int64_t>(preRoll_[drop].first.size());
    ++drop;
  }
  preRoll_.erase(preRoll_.begin(), preRoll_.begin() + static_cast<ptrdiff_t>(drop));
}

// False means that the writer has failed and failActive() was called; having no writer counts as
// true. The failed writer is kept, since stop() salvages its file.
bool VideoRecorder::checkWriter() {
  if (!writer_) return true;
  if (!writer_->failed()) return true;
  log("video: encoder failed: " + writer_->errorDescription());
  failActive(VideoUnavailableReason::encoderFailed);
  return false;
}

void VideoRecorder::failActive(VideoUnavailableReason reason) {
  queue_->assertCurrent("failActive");
  auto events = machine_.failed(reason);
  // No events means there was nothing left to end, so a second failure does not move the end set
  // by the first.
  if (events.empty()) return;
  // In active time. takeAudio() cuts the sound here, and stop() uses it as the end of the movie.
  failedAtNanos_ = clock_->active(uptime());
  log("video unavailable (" + rawText(reason) + ") after it started");
  emitAll(events);
  if (watchdog_) watchdog_->cancel();
  if (stream_) {
    // Taken out of the member first, so that a stopped message arriving later finds no stream and
    // is ignored.
    auto stream = std::move(stream_);
    stream->stop(0ms);
    release(std::move(stream));
  }
}

// --- Watchdog, window loss, re-acquisition -----------------------------------------------------

void VideoRecorder::startWatchdog() {
  watchdog_ = std::make_unique<RepeatingTimer>(*queue_, kWatchdogPeriod, kWatchdogLeeway,
                                               [this] { watch(); });
  watchdog_->start();
}

void VideoRecorder::watch() {
  queue_->assertCurrent("watch");
  // Runs on the video queue at every watchdog period: first repeats a picture if one is due, then,
  // for window targets, checks the window or looks for a new one.
  if (stopping_ || machine_.status() != VideoStateMachine::Status::recording || !writer_) return;
  const uint64_t now = uptime();
  const uint64_t active = clock_->active(now);
  if (endNanos_ && active > *endNanos_) return;
  const auto decision = machine_.keepalive(active, clock_->isPaused());
  // Without a picture so far there is nothing to repeat.
  if (decision.appends() && !lastFrame_.empty()) {
    writer_->appendVideo(lastFrame_, decision.ptsNanos);
    if (!checkWriter()) return;
  }
  if (opts_.target.isScreen()) return;
  if (machine_.targetPresent()) {
    // 0 stands for never checked, so the first pass checks at once.
    if (now - lastTargetCheck_ >= kTargetCheckNanos || lastTargetCheck_ == 0) {
      lastTargetCheck_ = now;
      if (windowID_ && !env_.capture->isOnScreen(*windowID_)) emitAll(machine_.targetLost());
    }
  } else if (!reacquiring_ && (now - lastReacquire_ >= kReacquireNanos || lastReacquire_ == 0)) {
    lastReacquire_ = now;
    // Keeps a second search from being posted while one is under way. Each way out of reacquire()
    // has to clear it, through `done` or takeBack(), or no search would follow.
    reacquiring_ = true;
    const int32_t pid = opts_.target.pid();
    // On the task queue, because asking for the content may wait for the capture service.
    if (tasks_) tasks_->post([this, pid] { reacquire(pid); });
  }
}

void VideoRecorder::reacquire(int32_t pid) {
  auto done = [this] { queue_->post([this] { reacquiring_ = false; }); };
  std::optional<WindowInfo> window;
  try {
    window = pickWindow(env_.capture->content(), pid);
  } catch (const CaptureError&) {
    return done();  // the next attempt comes two seconds later
  }
  if (!window) return done();
  const CaptureFilter filter = CaptureFilter::window(window->id);

  struct Current {
    std::shared_ptr<VideoCaptureStream> stream;
    bool alive = false;
    std::optional<CaptureStreamConfig> config;
  };
  // Copied on the video queue, which owns these fields. The shared pointer keeps the stream alive
  // while it is used here.
  const Current current = queue_->sync([this] {
    return Current{stream_, streamAlive_, streamConfig_};
  });
  if (current.stream && current.alive) {
    try {
      // A living stream is only pointed at the new window. It keeps its id, hence the null stream
      // and the 0 passed to takeBack().
      current.stream->update(filter);
    } catch (const CaptureError& e) {
      log("video: re-acquiring the window failed: " + e.description);
      return done();
    }
    const uint32_t id = window->id;
    queue_->post([this, id] { takeBack(nullptr, 0, id); });
    return;
  }
  if (!current.config) return done();
  uint64_t freshId;
  {
    std::lock_guard lock(nextStreamId_.lock);
    freshId = ++nextStreamId_.v;
  }
  std::shared_ptr<VideoCaptureStream> fresh;
  try {
    // The old configuration is used again, so the pictures keep the size the writer was made for,
    // whatever the size of the new window.
    fresh = env_.capture->makeStream(filter, *current.config, handlersFor(freshId));
    fresh->start();
  } catch (const CaptureError& e) {
    log("video: re-acquiring the window failed: " + e.description);
    return done();
  }
  const uint32_t id = window->id;
  queue_->post([this, fresh = std::move(fresh), freshId, id]() mutable {
    takeBack(std::move(fresh), freshId, id);
  });
}

void VideoRecorder::takeBack(std::shared_ptr<VideoCaptureStream> fresh, uint64_t freshId,
                             uint32_t window) {
  queue_->assertCurrent("takeBack");
  reacquiring_ = false;
  if (fresh) {
    // The recording ended while the new stream was being made, so it is not taken over.
    if (stopping_ || machine_.status() != VideoStateMachine::Status::recording) {
      fresh->stop(0ms);
      release(std::move(fresh));
      return;
    }
    // The old stream has already stopped; letting it go may still wait, so that is left to the
    // task queue.
    release(std::move(stream_));
    stream_ = std::move(fresh);
    streamId_ = freshId;
    streamAlive_ = true;
  }
  windowID_ = window;
  // Gives the new window a full check interval before it is looked for again.
  lastTargetCheck_ = uptime();
  log("video: meeting window found again");
  emitAll(machine_.targetRegained());
}

void VideoRecorder::streamStopped(uint64_t streamId, const CaptureError& error) {
  queue_->assertCurrent("streamStopped");
  // Skips messages from a stream already replaced or given up, and those caused by the stop
  // itself.
  if (!stream_ || streamId != streamId_ || stopping_) return;
  streamAlive_ = false;
  log("video: capture stream stopped: " + error.description);
  const auto reason = reasonFor(error);
  // When a window's stream ends for another reason, the window is taken as lost and the recording
  // goes on. watch() then searches, and because `streamAlive_` is false, reacquire() makes a new
  // stream.
  if (!opts_.target.isScreen() && reason != VideoUnavailableReason::permissionDenied &&
      reason != VideoUnavailableReason::stoppedByUser) {
    emitAll(machine_.targetLost());
    return;
  }
  failActive(reason);
}

// --- Stop and abandon --------------------------------------------------------------------------

void VideoRecorder::endAt(uint64_t endNanos) {
  queue_->post([this, endNanos] {
    // The earliest end wins: after endAt() with 5 s, a stop at 6 s leaves it at 5 s.
    if (!endNanos_ || endNanos < *endNanos_) endNanos_ = endNanos;
  });
}

// Must not be called on the video queue, which it waits for twice. Between the two waits the
// stream is stopped with the queue free; pictures and audio still arriving are turned away by
// `stopping_`. Returns no result when no picture was written or the file could not be finished.
std::optional<VideoResult> VideoRecorder::stop(uint64_t endNanos) {
  std::shared_ptr<VideoCaptureStream> stream = queue_->sync([this, endNanos] {
    if (!endNanos_ || endNanos < *endNanos_) endNanos_ = endNanos;
    stopping_ = true;
    machine_.stop();
    if (watchdog_) watchdog_->cancel();
    return std::move(stream_);
  });
  if (stream) stream->stop(kStreamStopTimeout);
  stream.reset();

  return queue_->sync([this, endNanos]() -> std::optional<VideoResult> {
    int64_t dropped;
    {
      std::lock_guard lock(handoffDropped_.lock);
      dropped = handoffDropped_.v;
    }
    if (dropped > 0)
      log("video: " + std::to_string(dropped) + " audio frames not handed to the MP4");
    if (!writer_) {
      // The video never started: a file made for it goes again.
      if (output_) output_->removeIfUnused();
      return std::nullopt;
    }
    // Moved out, so the writer is destroyed when this block ends, whichever way it returns.
    std::unique_ptr<MP4Writer> writer = std::move(writer_);
    lastFrame_ = {};
    if (!machine_.hasFrames()) {
      writer->cancel();
      return std::nullopt;
    }
    // A share that ended at 40 s of a 60 s recording gives a movie of 40 s.
    const uint64_t end = failedAtNanos_.value_or(endNanos);
    try {
      // A writer that failed (a full disk) keeps what it wrote whole, like a share that ended.
      const MP4Writer::Finished finished =
          writer->failed() ? writer->salvage()
                           : writer->finish(end, kFinishAudioWaitSeconds, kFinishTimeoutSeconds);
      if (finished.fastStartError) {
        log("video: the MP4 was kept without fast start: " + *finished.fastStartError);
      }
      PicturesLost lost;
      {
        std::lock_guard lock(picturesLost_.lock);
        // Copied under the lock, which is then free while the log line is put together.
        lost = picturesLost_.v;
      }
      const int64_t encoder = writer->videoFramesDropped();
      log("video: " + std::to_string(writer->videoFramesAppended()) + " frames (" +
          std::to_string(machine_.keepalivesAppended()) + " repeated), " +
          std::to_string(lost.neverTaken + lost.late + encoder) + " dropped (" +
          std::to_string(lost.neverTaken) + " never taken, " + std::to_string(lost.late) +
          " late, " + std::to_string(encoder) + " by the encoder), the first at " +
          std::to_string(firstPictureNanos_.value_or(0) / 1'000'000) + " ms; audio " +
          std::to_string(writer->audioFramesDropped()) + " frames dropped");
      // Hashed only after the writer has finished, so the digest matches the file as it was left.
      const std::string digest = StereoWavWriter::sha256Hex(finished.mp4Path);
      return VideoResult{finished.mp4Path.string(), finished.durationMs, finished.size.width,
                         finished.size.height, digest};
    } catch (const MP4Writer::WriterError& e) {
      log("video: finalising the MP4 failed: " + e.description);
    } catch (const std::exception& e) {
      log(std::string("video: finalising the MP4 failed: ") + e.what());
    }
    return std::nullopt;
  });
}

// Waits for the video queue, so work already posted runs first; what comes later finds `stopping_`
// set. The stream is left to stop() or the destructor.
void VideoRecorder::abandon() {
  queue_->sync([this] {
    stopping_ = true;
    if (writer_) writer_->abandon();
  });
}

}  // namespace qh
