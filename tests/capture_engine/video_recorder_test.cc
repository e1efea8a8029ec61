// The video recorder against a scripted capture service and MP4 writer.
#include "capture_engine/video_recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "capture_core/wav_file.h"
#include "tests/support/subprocess.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

// Nanoseconds on the steady clock. The fixture starts its ActiveClock from this reading, so a time
// later passed to that clock has to come from here as well; a wall-clock value would give a
// meaningless difference.
uint64_t uptimeNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// A gate a fake blocks on until the test opens it.
struct Gate {
  // Must stay declared above the future: members are initialised in order, and the future's
  // initialiser already uses this promise. A promise can be fulfilled once, so a second open()
  // throws.
  std::promise<void> opened;
  // Shared, so that several threads can wait on one gate and a pass() after the opening returns at
  // once.
  std::shared_future<void> future = opened.get_future().share();
  void open() { opened.set_value(); }
  void pass() const { future.wait(); }
};

// Everything the fakes saw, for the test thread to wait on.
struct Log {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::vector<VideoEvent> events;

  // Notifies with the mutex still held; a waiter wakes and then checks its condition against the
  // line just added.
  void line(std::string_view text) {
    std::lock_guard l(lock);
    lines.emplace_back(text);
    changed.notify_all();
  }
  void event(const VideoEvent& e) {
    std::lock_guard l(lock);
    events.push_back(e);
    changed.notify_all();
  }
  // Also for conditions on other fakes' state, which do not notify: looks again every 5 ms.
  template <class P>
  bool waitFor(P done, std::chrono::milliseconds timeout = 5s) {
    // The predicate runs with the log's mutex held, so it must not call line(), event(),
    // eventsNow() or linesNow(), which would lock it a second time. It may take the writer's or
    // the service's lock: the fakes never log while holding those, so the two orders cannot
    // deadlock.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock l(lock);
    while (!done(*this)) {
      // Looked at after the predicate, so a condition that already holds succeeds even with no
      // time left. A timeout is noticed up to about 5 ms late, plus scheduling.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      changed.wait_for(l, 5ms);
    }
    return true;
  }
  bool waitLine(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    return waitFor([&](Log& l) { return hasLine(l, text); }, timeout);
  }
  // Takes no lock, because waitLine reaches it from inside waitFor with the mutex already held.
  static bool hasLine(const Log& l, const std::string& text) {
    return std::find(l.lines.begin(), l.lines.end(), text) != l.lines.end();
  }
  // Hands out a copy, so the test can index and compare it without holding the lock while the
  // recorder goes on emitting.
  std::vector<VideoEvent> eventsNow() {
    std::lock_guard l(lock);
    return events;
  }
  std::vector<std::string> linesNow() {
    std::lock_guard l(lock);
    return lines;
  }
};

// The test's end of the fake writer. The recorder owns the writer and may destroy it, so the test
// scripts failures and reads results here, in a state both share.
struct WriterState {
  std::mutex lock;
  MP4Writer::Config config;
  std::vector<uint64_t> videoPts;
  // Addresses that serve as identities and keep nothing alive. A test that looks for a picture
  // here must hold on to that picture, since a freed address can be given to a later one.
  std::vector<const void*> videoStorage;
  std::vector<std::pair<int64_t, size_t>> audio;  // start frame, count
  // Scripted by the test, even in mid-recording: from then on appendVideo refuses pictures and
  // failed() reports it.
  bool failed = false;
  bool cancelled = false, abandoned = false;
  std::optional<uint64_t> finishedAt;
  std::optional<std::string> finishError;
  std::optional<int64_t> salvagedMs;  // what salvage() keeps; nothing: no whole fragment
};

// Stands in for the encoder: it records what it is given in the shared state and fails as that
// state says. Each method takes the state's lock because the test thread reads and changes the
// same fields.
class FakeWriter final : public MP4Writer {
 public:
  FakeWriter(std::shared_ptr<WriterState> s, const Config& config) : s_(std::move(s)) {
    // Goes through the member, since the parameter has just been moved from and is null.
    s_->config = config;
  }
  bool appendVideo(const VideoPicture& picture, uint64_t pts) override {
    std::lock_guard l(s_->lock);
    if (s_->failed) return false;
    // The two lists grow together, so one index names the same picture in both. A refused picture
    // enters neither.
    s_->videoPts.push_back(pts);
    s_->videoStorage.push_back(picture.storage.get());
    return true;
  }
  void appendAudio(const std::vector<float>& samples, int64_t startFrame) override {
    std::lock_guard l(s_->lock);
    // Keeps the position and the length but not the samples; the audio tests check which stretch
    // arrived, not how it sounds.
    s_->audio.emplace_back(startFrame, samples.size());
  }
  Finished finish(uint64_t endNanos, double, double) override {
    std::lock_guard l(s_->lock);
    // Thrown before anything is recorded, so a failed finish leaves finishedAt empty and creates
    // no MP4.
    if (s_->finishError) throw WriterError{*s_->finishError};
    s_->finishedAt = endNanos;
    // A real file has to exist, because the result carries a SHA-256 that a test compares with the
    // file's own. The temporary stream is closed by the end of this statement, before the path is
    // returned.
    std::ofstream(s_->config.encoding.mp4Path) << "mp4";
    return {s_->config.encoding.mp4Path,
            static_cast<int64_t>(endNanos / 1'000'000),
            s_->config.encoding.size,
            {}};
  }
  Finished salvage() override {
    std::lock_guard l(s_->lock);
    // Does not look at the failed flag: whether anything can be kept is scripted separately, which
    // lets one test cover a failed writer with and without whole fragments.
    if (!s_->salvagedMs) throw WriterError{"no fragment was written whole"};
    std::ofstream(s_->config.encoding.mp4Path) << "mp4";
    return {s_->config.encoding.mp4Path, *s_->salvagedMs, s_->config.encoding.size, {}};
  }
  void cancel() override {
    std::lock_guard l(s_->lock);
    s_->cancelled = true;
  }
  void abandon() override {
    std::lock_guard l(s_->lock);
    s_->abandoned = true;
  }
  bool failed() const override {
    std::lock_guard l(s_->lock);
    return s_->failed;
  }
  // Appears word for word in the log line the failed-writer test waits for.
  std::string errorDescription() const override { return "libx264 -22"; }
  int64_t videoFramesAppended() const override {
    std::lock_guard l(s_->lock);
    return static_cast<int64_t>(s_->videoPts.size());
  }
  int64_t videoFramesDropped() const override { return 0; }
  int64_t audioFramesAppended() const override { return 0; }
  int64_t audioFramesDropped() const override { return 0; }
  int64_t pendingAudioCount() const override { return 0; }
  std::optional<uint64_t> lastVideoPTSNanos() const override { return std::nullopt; }

 private:
  std::shared_ptr<WriterState> s_;
};

// Declared ahead because the two types refer to each other: the service state holds shared
// pointers to streams, and a stream points back at the state.
struct FakeStream;

// The scripted desktop and the record of what was asked of it. The test changes it while the
// recorder runs, hence the lock.
struct ServiceState {
  std::mutex lock;
  std::optional<std::string> missing;
  CaptureContent content;
  std::optional<CaptureError> contentError;
  std::optional<CaptureError> startError;
  std::shared_ptr<Gate> startGate;  // start() waits for it when set
  bool onScreen = true;
  std::vector<std::shared_ptr<FakeStream>> streams;  // outlive the recorder's handles
  std::vector<CaptureFilter> filters;
  bool offersEverySlot = false;
};

// What one stream was asked; kept by the test after the recorder let go of the stream. The
// service state keeps its streams, so a stream points back at it without owning it (the
// fixture holds the state for the whole test).
struct FakeStream {
  FakeStream(ServiceState* s, VideoCaptureStream::Handlers h) : s_(s), handlers(std::move(h)) {}
  // Copies the script under the lock and waits without it. Waiting with the lock held would block
  // the test's own stream() and streamCount() until the gate opens, and a test needs them to see
  // that the start is under way.
  void start() {
    std::shared_ptr<Gate> gate;
    std::optional<CaptureError> error;
    {
      std::lock_guard l(s_->lock);
      gate = s_->startGate;
      error = s_->startError;
    }
    if (gate) gate->pass();
    if (error) throw *error;
    // Not reached when an error is scripted, so it stands for a start that succeeded.
    started = true;
  }
  void update(const CaptureFilter& filter) {
    std::lock_guard l(s_->lock);
    // Goes to the same list as makeStream's filters, so the last entry is the current target
    // whether the stream was new or pointed elsewhere.
    s_->filters.push_back(filter);
  }

  ServiceState* s_;
  VideoCaptureStream::Handlers handlers;
  // Atomic because they are set from the recorder's calls and read by the test without the
  // service's lock.
  std::atomic<bool> started = false, stopped = false;
};

// What the recorder owns. Destroying it leaves the FakeStream alive in the service state, so a
// test can still inspect a stream the recorder has dropped or call its handlers.
struct StreamHandle final : VideoCaptureStream {
  explicit StreamHandle(std::shared_ptr<FakeStream> s) : s_(std::move(s)) {}
  void start() override { s_->start(); }
  void update(const CaptureFilter& filter) override { s_->update(filter); }
  // Returns at once whatever the timeout and does not call the stopped handler; a test that wants
  // that notice sends it itself.
  void stop(std::chrono::milliseconds) override { s_->stopped = true; }
  std::shared_ptr<FakeStream> s_;
};

struct FakeService final : VideoCaptureService {
  explicit FakeService(std::shared_ptr<ServiceState> s) : s_(std::move(s)) {}
  std::optional<std::string> missingPermission() override {
    std::lock_guard l(s_->lock);
    return s_->missing;
  }
  CaptureContent content() override {
    std::lock_guard l(s_->lock);
    if (s_->contentError) throw *s_->contentError;
    return s_->content;
  }
  // One flag answers for all window ids, so a test that hides the window must also empty the
  // window list, or a search would still find it there.
  bool isOnScreen(uint32_t) override {
    std::lock_guard l(s_->lock);
    return s_->onScreen;
  }
  // Read without the lock, so a test sets it before make().
  bool offersEverySlot() const override { return s_->offersEverySlot; }
  std::unique_ptr<VideoCaptureStream> makeStream(const CaptureFilter& filter,
                                                 const CaptureStreamConfig&,
                                                 VideoCaptureStream::Handlers h) override {
    auto stream = std::make_shared<FakeStream>(s_.get(), std::move(h));
    std::lock_guard l(s_->lock);
    // Stored before the recorder gets its handle and so before start(): a non-null stream(0) tells
    // the test that the set-up has come this far.
    s_->streams.push_back(stream);
    s_->filters.push_back(filter);
    return std::make_unique<StreamHandle>(stream);
  }
  std::shared_ptr<ServiceState> s_;
};

// Differs from the own and parent pids given in make(), so the target does not count as this
// program or its parent.
constexpr int32_t kPid = 4242;

WindowInfo window(uint32_t id, uint32_t w, uint32_t h, int32_t pid = kPid) {
  WindowInfo info;
  info.id = id;
  info.ownerPid = pid;
  info.onScreen = true;
  info.width = w;
  info.height = h;
  return info;
}

VideoPicture picture() {
  // Static because the planes are bare pointers that outlive this call. Sixteen bytes cover each
  // plane: the largest takes two rows of two.
  static const uint8_t bytes[16] = {};
  VideoPicture p;
  p.size = {2, 2};
  p.planes = {bytes, bytes, bytes};
  p.strides = {2, 1, 1};
  // Owns none of the bytes. A fresh allocation for each picture gives it an address of its own, by
  // which the tests tell a repeated picture from a new one.
  p.storage = std::make_shared<int>(0);
  return p;
}

class VideoRecorderTest : public ::testing::Test {
 protected:
  // The default desktop has one capturable window of the target process and one display. The clock
  // starts before a recorder exists, so picture times and stop times count from here.
  void SetUp() override {
    service_->content.windows = {window(7, 1600, 1000)};
    service_->content.displays = {{1, 0, 0, 1920, 1080}};
    clock_->start(uptimeNow());
  }

  void make(VideoTarget target, int64_t fps = 30, std::optional<std::string> writerError = {}) {
    VideoOptions options;
    options.mp4Path = dir_.file("call.mp4");
    options.target = target;
    options.fps = fps;
    VideoRecorder::Environment env;
    // Takes the service state as it is now, while the writer factory below reads writer_ when it
    // is called. A test that wants fresh states replaces both before make().
    env.capture = std::make_shared<FakeService>(service_);
    env.makeWriter = [this, writerError](const MP4Writer::Config& config) {
      // Thrown before a FakeWriter exists, so the writer state stays untouched in that case.
      if (writerError) throw MP4Writer::WriterError{*writerError};
      return std::make_unique<FakeWriter>(writer_, config);
    };
    env.emit = [this](const VideoEvent& e) { log_.event(e); };
    env.diagnostic = [this](std::string_view text) { log_.line(text); };
    env.ownPid = 100;
    env.parentPid = 99;
    if (fakeNow_) env.uptimeNanos = [this] { return fakeNow_->load(); };
    recorder_ = std::make_unique<VideoRecorder>(options, kRate16k, clock_, env);
  }

  // The plain pointer stays valid because the service state never removes a stream. Null means
  // that stream has not been made yet.
  FakeStream* stream(size_t i = 0) {
    std::lock_guard l(service_->lock);
    return i < service_->streams.size() ? service_->streams[i].get() : nullptr;
  }
  size_t streamCount() {
    std::lock_guard l(service_->lock);
    return service_->streams.size();
  }
  // Starts and waits for the "recording" event.
  void startRecording() {
    // A failed ASSERT in here leaves only this helper, not the test that called it.
    recorder_->start();
    // Is satisfied by any event already in the log, so a test that records twice clears the events
    // first.
    ASSERT_TRUE(log_.waitFor([](Log& l) { return !l.events.empty(); }));
    ASSERT_EQ(log_.eventsNow()[0].state, "recording");
  }
  void deliver(size_t streamIndex, const VideoPicture& p, FrameStatus status) {
    stream(streamIndex)->handlers.picture(p, status);
    // An empty task run through the queue returns after the work queued before it, so the
    // picture's effects can be checked as soon as deliver() is back.
    recorder_->queue().sync([] {});
  }

  test::TempDir dir_;
  std::shared_ptr<ServiceState> service_ = std::make_shared<ServiceState>();
  std::shared_ptr<WriterState> writer_ = std::make_shared<WriterState>();
  std::shared_ptr<ActiveClock> clock_ = std::make_shared<ActiveClock>();
  Log log_;
  // Declared after the log and the shared states, so it is destroyed before them; its callbacks
  // reach them through the fixture.
  std::unique_ptr<VideoRecorder> recorder_;
  // When set before make(): the uptime the recorder reads.
  std::shared_ptr<std::atomic<uint64_t>> fakeNow_;
};

TEST_F(VideoRecorderTest, SetUpFailuresGiveOneUnavailableEventAndTheirLogLine) {
  struct Case {
    const char* name;
    std::function<void(ServiceState&)> script;
    VideoTarget target;
    std::optional<std::string> writerError;
    std::string line;
    std::string reason;
    // True only where the failure comes after the writer was made. Here that is the declined
    // start; the other cases end before there is a writer to cancel.
    bool writerCancelled;
  };
  const Case cases[] = {
      {"no display",
       [](ServiceState& s) { s.missing = "no X11 display to capture"; },
       VideoTarget::window(kPid),
       {},
       "video unavailable (permission-denied): no X11 display to capture",
       "permission-denied",
       false},
      {"no window",
       [](ServiceState& s) { s.content.windows.clear(); },
       VideoTarget::window(kPid),
       {},
       "video unavailable (no-window): no on-screen window for the target process",
       "no-window",
       false},
      {"small window",
       [](ServiceState& s) { s.content.windows = {window(7, 150, 400)}; },
       VideoTarget::window(kPid),
       {},
       "video unavailable (no-window): no on-screen window for the target process",
       "no-window",
       false},
      {"no screen",
       [](ServiceState& s) { s.content.displays.clear(); },
       VideoTarget::screen(),
       {},
       "video unavailable (encoder-failed): no display",
       "encoder-failed",
       false},
      {"content",
       [](ServiceState& s) {
         // The same X11 text with the declined kind would read differently: the kind selects the
         // reason, and the text only ends up in the log line.
         s.contentError = CaptureError{CaptureError::Kind::other, "X11 error 2"};
       },
       VideoTarget::screen(),
       {},
       "video unavailable (encoder-failed): shareable content: X11 error 2",
       "encoder-failed",
       false},
      {"writer", [](ServiceState&) {}, VideoTarget::window(kPid), "H.264 settings rejected",
       "video unavailable (encoder-failed): MP4 writer: H.264 settings rejected", "encoder-failed",
       false},
      {"declined",
       [](ServiceState& s) {
         // Raised by the stream's start, the last step, so the plan and the writer are already in
         // place and have to be undone.
         s.startError = CaptureError{CaptureError::Kind::declined, "the share was declined"};
       },
       VideoTarget::screen(),
       {},
       "video unavailable (permission-denied): capture start: the share was declined",
       "permission-denied",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_ = std::make_shared<ServiceState>();
    service_->content.windows = {window(7, 1600, 1000)};
    service_->content.displays = {{1, 0, 0, 1920, 1080}};
    // Runs after the defaults are filled in, since several scripts work by clearing or replacing
    // them.
    c.script(*service_);
    writer_ = std::make_shared<WriterState>();
    log_.lines.clear();
    log_.events.clear();
    make(c.target, 30, c.writerError);
    recorder_->start();
    ASSERT_TRUE(log_.waitFor([](Log& l) { return !l.events.empty(); }));
    // The event may be seen while the recorder is still at work on the same failure. Draining the
    // queue first makes the log and the cancelled flag final.
    recorder_->queue().sync([] {});
    EXPECT_EQ(log_.linesNow(), std::vector<std::string>{c.line});
    ASSERT_EQ(log_.eventsNow().size(), 1u);
    EXPECT_EQ(log_.eventsNow()[0],
              VideoEvent::unavailable(*videoUnavailableReasonFromRaw(c.reason)));
    EXPECT_EQ(writer_->cancelled, c.writerCancelled);
    EXPECT_EQ(recorder_->stop(5'000'000'000), std::nullopt);
    // Ends this recorder before the next round replaces the states and clears the log that its
    // callbacks use.
    recorder_.reset();
  }
}

TEST_F(VideoRecorderTest, WindowRecordingLogsItsPlanAndFinishesAtTheStop) {
  make(VideoTarget::window(kPid), 30);
  startRecording();
  EXPECT_EQ(log_.eventsNow()[0], VideoEvent::recording(VideoTarget::window(kPid), {1600, 1000}));
  EXPECT_TRUE(Log::hasLine(log_, "video: window at 1600x1000, 30 fps, 2894 kbps"));
  EXPECT_EQ(service_->filters.at(0).windowId, 7u);
  EXPECT_EQ(writer_->config.encoding.size, (PixelSize{1600, 1000}));
  EXPECT_EQ(writer_->config.encoding.mp4Path, std::filesystem::path(dir_.file("call.mp4")));

  // Held in a variable so that its storage stays allocated and its address can be compared with
  // the repeated picture's below.
  const VideoPicture p = picture();
  deliver(0, p, FrameStatus::complete);
  deliver(0, picture(), FrameStatus::idle);  // ignored
  ASSERT_EQ(writer_->videoPts.size(), 1u);
  // No new picture for a second: the watchdog repeats the last one.
  ASSERT_TRUE(log_.waitFor(
      [&](Log&) {
        std::lock_guard l(writer_->lock);
        return writer_->videoPts.size() >= 2;
      },
      3s));
  {
    std::lock_guard l(writer_->lock);
    // The same storage shows that the picture was repeated, not captured anew; the idle one
    // delivered in between has another address.
    EXPECT_EQ(writer_->videoStorage[1], p.storage.get());
    EXPECT_GE(writer_->videoPts[1] - writer_->videoPts[0], 1'000'000'000u);
  }

  // Nine seconds is the end handed in, not the time that passed: the test runs for little more
  // than one. The 9000 ms below therefore show that the duration follows the argument.
  auto result = recorder_->stop(9'000'000'000);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->path, dir_.file("call.mp4"));
  EXPECT_EQ(result->durationMs, 9000);
  EXPECT_EQ(result->width, 1600);
  EXPECT_EQ(result->height, 1000);
  EXPECT_EQ(result->sha256, StereoWavWriter::sha256Hex(dir_.file("call.mp4")));
  EXPECT_TRUE(stream()->stopped);
  const auto lines = log_.linesNow();
  std::lock_guard l(writer_->lock);
  // One picture was delivered, so all but the first are repeats. The total is read from the writer
  // because the watchdog may have added another before the stop.
  EXPECT_EQ(lines.back(), "video: " + std::to_string(writer_->videoPts.size()) + " frames (" +
                              std::to_string(writer_->videoPts.size() - 1) +
                              " repeated), 0 dropped (0 never taken, 0 late, 0 by the "
                              "encoder), the first at " +
                              std::to_string(writer_->videoPts[0] / 1'000'000) +
                              " ms; audio 0 frames dropped");
}

// The summary counts what the MP4 should hold and does not: on a stream that offers every slot,
// the slots it left out and a picture crowded out behind a late one. A stream that offers only
// changed pictures leaves gaps whenever nothing changes, which are no loss.
TEST_F(VideoRecorderTest, TheSummaryCountsPicturesNeverTakenOrTooLateAsDropped) {
  struct Case {
    bool offersEverySlot;
    std::string dropped;
  } cases[] = {
      {true, "6 dropped (3 never taken, 3 late, 0 by the encoder)"},
      {false, "0 dropped (0 never taken, 0 late, 0 by the encoder)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offersEverySlot);
    // Both rounds make the same offers and append the same ten pictures; this flag alone decides
    // whether the gaps count as losses.
    service_->offersEverySlot = c.offersEverySlot;
    writer_ = std::make_shared<WriterState>();
    log_.lines.clear();
    log_.events.clear();
    // One second ahead of the real clock and fixed, so slot times depend on the offers and not on
    // how fast the test runs.
    const uint64_t base = uptimeNow() + 1'000'000'000;
    fakeNow_ = std::make_shared<std::atomic<uint64_t>>(base);
    make(VideoTarget::window(kPid), 30);
    startRecording();
    constexpr double kInterval = 1e9 / 30;
    // Slot 3 never comes, slot 5 comes late and crowds out slot 6, slots 11 and 12 never come;
    // slots 14 to 16 come late all at once, when the stream catches up, and two are crowded out.
    const std::pair<double, FrameStatus> offers[] = {
        {0, FrameStatus::complete},    {1, FrameStatus::complete},    {2, FrameStatus::complete},
        {4, FrameStatus::complete},    {5.6, FrameStatus::complete},  {6, FrameStatus::complete},
        {7, FrameStatus::complete},    {8, FrameStatus::complete},    {9, FrameStatus::idle},
        {10, FrameStatus::idle},       {13, FrameStatus::complete},   {16, FrameStatus::complete},
        {16.1, FrameStatus::complete}, {16.2, FrameStatus::complete}, {17, FrameStatus::complete},
    };
    for (const auto& [slot, status] : offers) {
      // Slot 5.6 at 33.3 ms a slot comes 186.7 ms after the base, past the nominal 166.7 ms of
      // slot 5 and close to slot 6 at 200 ms.
      fakeNow_->store(base + static_cast<uint64_t>(slot * kInterval));
      // The newest stream, because the service state carries over and still holds the first
      // round's.
      deliver(streamCount() - 1, picture(), status);
    }
    // Of 15 offers, 2 are idle and 3 are crowded out: slot 6 and two of the three around slot 16.
    // Over slots 0 to 17 that gives 10 taken, 2 idle, 3 late and 3 never offered, 18 in all.
    EXPECT_EQ(writer_->videoPts.size(), 10u);
    // The last offer lies 0.57 s after a base about 1 s past the clock's start, so a stop at 2 s
    // comes after all of them.
    ASSERT_TRUE(recorder_->stop(2'000'000'000));
    const auto lines = log_.linesNow();
    EXPECT_EQ(lines.back(), "video: 10 frames (0 repeated), " + c.dropped + ", the first at " +
                                std::to_string(writer_->videoPts[0] / 1'000'000) +
                                " ms; audio 0 frames dropped");
    // The recorder reads fakeNow_ and writer_ through the fixture, so it has to be gone before the
    // next round replaces them.
    recorder_.reset();
  }
}

TEST_F(VideoRecorderTest, ScreenLeavesOutThisProgramItsParentAndTheHost) {
  // Pids 100 and 99 match make()'s own and parent pids, and 5 matches by its bundle prefix. Pid 6
  // has a different bundle and the target has none, so both stay in the picture.
  service_->content.applications = {{100, std::nullopt},
                                    {99, std::nullopt},
                                    {5, std::string(ScreenExclusion::bundlePrefix) + ".call"},
                                    {6, "org.gnome.Terminal"},
                                    {kPid, std::nullopt}};
  make(VideoTarget::screen(), 15);
  startRecording();
  EXPECT_EQ(log_.eventsNow()[0], VideoEvent::recording(VideoTarget::screen(), {1920, 1080}));
  EXPECT_TRUE(Log::hasLine(log_, "video: screen at 1920x1080, 15 fps, 2500 kbps"));
  EXPECT_EQ(service_->filters.at(0).excludedPids, (std::vector<int32_t>{100, 99, 5}));
  EXPECT_EQ(service_->filters.at(0).display, (DisplayInfo{1, 0, 0, 1920, 1080}));
}

TEST_F(VideoRecorderTest, AudioDuringTheSetUpIsKeptUpToFifteenSeconds) {
  auto gate = std::make_shared<Gate>();
  service_->startGate = gate;
  make(VideoTarget::window(kPid));
  recorder_->start();
  // 20 s at 16 kHz in blocks of 0.1 s.
  for (int64_t block = 0; block < 200; ++block) {
    recorder_->audio(std::vector<float>(1600, 0.1f), block * 1600);
    // At most 50 hand-offs may be in flight, so without these pauses some blocks could be refused
    // for that reason and hide the 15 s limit. It also shows that the blocked stream start does
    // not occupy the recorder's queue.
    if (block % 20 == 19) recorder_->queue().sync([] {});
  }
  gate->open();
  ASSERT_TRUE(log_.waitFor([](Log& l) { return !l.events.empty(); }));
  recorder_->queue().sync([] {});
  std::lock_guard l(writer_->lock);
  // 15 s in blocks of 0.1 s is 150. The oldest 50 of the 200 are gone, so the first one kept
  // starts at frame 80000.
  ASSERT_EQ(writer_->audio.size(), 150u);
  EXPECT_EQ(writer_->audio.front().first, 50 * 1600);  // the newest 15 s, at their own frames
  EXPECT_EQ(writer_->audio.back().first, 199 * 1600);
}

TEST_F(VideoRecorderTest, AHandOffBeyondFiftyInFlightIsRefusedAndCounted) {
  make(VideoTarget::window(kPid));
  startRecording();
  Gate held;
  // Occupies the queue so that hand-offs pile up. The gate is a local captured by reference, so it
  // must be opened and the queue drained before the test returns.
  recorder_->queue().post([&] { held.pass(); });
  for (int64_t block = 0; block < 60; ++block)
    recorder_->audio(std::vector<float>(100), block * 100);
  held.open();
  recorder_->queue().sync([] {});
  {
    std::lock_guard l(writer_->lock);
    // Blocks 0 to 49 fill the limit and 50 to 59 are refused. Here the newest are lost, unlike the
    // set-up buffer, which gives up its oldest. Ten blocks of 100 frames make the 1000 in the log
    // line.
    ASSERT_EQ(writer_->audio.size(), 50u);
    EXPECT_EQ(writer_->audio.back().first, 49 * 100);
  }
  // Gives the recording a picture; a stop without one cancels the writer.
  deliver(0, picture(), FrameStatus::complete);
  recorder_->stop(1'000'000'000);
  EXPECT_TRUE(Log::hasLine(log_, "video: 1000 audio frames not handed to the MP4"));
}

TEST_F(VideoRecorderTest, StopDuringTheSetUpLeavesNoStreamNoFileAndNoEvent) {
  auto gate = std::make_shared<Gate>();
  service_->startGate = gate;
  make(VideoTarget::window(kPid));
  recorder_->start();
  // The stream exists once makeStream has run, and its start is then held at the gate, so the stop
  // falls inside the set-up.
  ASSERT_TRUE(log_.waitFor([&](Log&) { return stream() != nullptr; }));
  EXPECT_EQ(recorder_->stop(1'000'000'000), std::nullopt);
  // Opened only after stop() has returned, which proves that the stop does not wait for a blocked
  // start. The set-up then completes late and has to undo its own work.
  gate->open();
  ASSERT_TRUE(log_.waitFor(
      [&](Log&) {
        std::lock_guard l(writer_->lock);
        return writer_->cancelled;
      },
      5s));
  recorder_->queue().sync([] {});
  EXPECT_TRUE(stream()->stopped);
  EXPECT_TRUE(log_.eventsNow().empty());
}

TEST_F(VideoRecorderTest, ALostWindowIsFoundAgainWithTheSameSize) {
  make(VideoTarget::window(kPid));
  startRecording();
  deliver(0, picture(), FrameStatus::complete);
  {
    std::lock_guard l(service_->lock);
    // Both changes are needed: the flag makes the loss noticeable, and the empty list keeps the
    // search from finding window 7 again at once.
    service_->onScreen = false;
    service_->content.windows.clear();  // nothing to find for now
  }
  ASSERT_TRUE(log_.waitFor([](Log& l) { return l.events.size() >= 2; }, 3s));
  EXPECT_EQ(log_.eventsNow()[1], VideoEvent::targetLost());
  // Pictures of a lost window are dropped.
  const VideoPicture unseen = picture();
  deliver(0, unseen, FrameStatus::complete);
  {
    std::lock_guard l(writer_->lock);
    EXPECT_EQ(std::count(writer_->videoStorage.begin(), writer_->videoStorage.end(),
                         unseen.storage.get()),
              0);
  }
  {
    std::lock_guard l(service_->lock);
    service_->onScreen = true;
    service_->content.windows = {window(9, 800, 600)};  // reopened, another id and size
  }
  ASSERT_TRUE(log_.waitLine("video: meeting window found again", 4s));
  ASSERT_TRUE(log_.waitFor([](Log& l) { return l.events.size() >= 3; }));
  recorder_->queue().sync([] {});
  const auto events = log_.eventsNow();
  ASSERT_EQ(events.size(), 3u);
  // The new window is 800x600, yet the size reported is still the first one: the MP4's picture
  // size is settled when recording starts.
  EXPECT_EQ(events[2], VideoEvent::recording(VideoTarget::window(kPid), {1600, 1000}));
  std::lock_guard l(service_->lock);
  EXPECT_EQ(service_->streams.size(), 1u);  // the running stream was pointed at it
  EXPECT_EQ(service_->filters.back().windowId, 9u);
}

TEST_F(VideoRecorderTest, AStreamThatStopsOnItsOwnIsReplaced) {
  make(VideoTarget::window(kPid));
  startRecording();
  // The window itself stays listed and on screen, so the search succeeds and only the stream has
  // to be replaced.
  stream(0)->handlers.stopped(CaptureError{CaptureError::Kind::other, "the window was destroyed"});
  ASSERT_TRUE(log_.waitLine("video: capture stream stopped: the window was destroyed"));
  ASSERT_TRUE(log_.waitLine("video: meeting window found again", 4s));
  ASSERT_TRUE(log_.waitFor([](Log& l) { return l.events.size() >= 3; }));
  recorder_->queue().sync([] {});
  EXPECT_EQ(streamCount(), 2u);
  EXPECT_TRUE(stream(1)->started);
  const auto events = log_.eventsNow();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], VideoEvent::targetLost());
  EXPECT_EQ(events[2].state, "recording");
  // The replaced stream's notices mean nothing any more.
  stream(0)->handlers.stopped(CaptureError{CaptureError::Kind::other, "again"});
  // Gives a wrongly accepted notice time to reach the log before its absence is checked.
  recorder_->queue().sync([] {});
  EXPECT_FALSE(Log::hasLine(log_, "video: capture stream stopped: again"));
}

TEST_F(VideoRecorderTest, TheUserEndingTheShareEndsTheVideoThere) {
  make(VideoTarget::screen());
  startRecording();
  deliver(0, picture(), FrameStatus::complete);
  // The kind makes the difference: an error of the other kind leads to a search and a new stream,
  // this one ends the video for good.
  stream(0)->handlers.stopped(CaptureError{CaptureError::Kind::stoppedByUser, "share ended"});
  ASSERT_TRUE(log_.waitLine("video unavailable (stopped-by-user) after it started"));
  recorder_->queue().sync([] {});
  const auto events = log_.eventsNow();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], VideoEvent::unavailable(VideoUnavailableReason::stoppedByUser));
  EXPECT_TRUE(stream(0)->stopped);
  // The sound of the moments before the end comes later, through the session's cushion: it is
  // kept up to the end, and what lies beyond is not.
  recorder_->audio(std::vector<float>(16000 * 60), 0);
  // Starts at 60 s, far beyond the end, so it must vanish whole, while the 60 s block before it is
  // cut at the end.
  recorder_->audio(std::vector<float>(100), 16000 * 60);
  recorder_->queue().sync([] {});

  auto result = recorder_->stop(60'000'000'000);
  ASSERT_TRUE(result);
  const uint64_t end = *writer_->finishedAt;
  EXPECT_LT(end, 60'000'000'000u);  // where it ended, not at the stop
  std::lock_guard l(writer_->lock);
  ASSERT_EQ(writer_->audio.size(), 1u);
  EXPECT_EQ(writer_->audio[0].first, 0);
  // The end in nanoseconds becomes frames, rounded down: an end at 50 ms keeps 800 of the 960000
  // frames. The product stays below 10^15 for ends under 60 s, well within 64 bits.
  EXPECT_EQ(writer_->audio[0].second, size_t(end * 16000 / 1'000'000'000u));
}

// A writer that fails (a full disk) ends the video; at the stop what it wrote whole is kept and
// described, or, with nothing whole, there is no video.
TEST_F(VideoRecorderTest, AFailedWriterEndsTheVideoAndKeepsWhatWasWrittenWhole) {
  for (const std::optional<int64_t> kept :
       {std::optional<int64_t>(2500), std::optional<int64_t>()}) {
    SCOPED_TRACE(kept.value_or(-1));
    writer_ = std::make_shared<WriterState>();
    writer_->salvagedMs = kept;
    log_.events.clear();
    make(VideoTarget::window(kPid));
    startRecording();
    deliver(streamCount() - 1, picture(), FrameStatus::complete);  // this recording's stream
    {
      std::lock_guard l(writer_->lock);
      writer_->failed = true;
    }
    // No picture follows the failure, so it is this audio hand-off that lets the recorder notice
    // it.
    recorder_->audio(std::vector<float>(100), 0);
    ASSERT_TRUE(log_.waitLine("video: encoder failed: libx264 -22"));
    recorder_->queue().sync([] {});
    EXPECT_TRUE(Log::hasLine(log_, "video unavailable (encoder-failed) after it started"));
    ASSERT_EQ(log_.eventsNow().size(), 2u);
    EXPECT_EQ(log_.eventsNow()[1], VideoEvent::unavailable(VideoUnavailableReason::encoderFailed));
    const auto result = recorder_->stop(5'000'000'000);
    if (kept) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->durationMs, *kept);
      EXPECT_EQ(result->path, dir_.file("call.mp4"));
    } else {
      EXPECT_EQ(result, std::nullopt);
      EXPECT_TRUE(
          Log::hasLine(log_, "video: finalising the MP4 failed: no fragment was written whole"));
    }
    // Cancelling would discard the output, so it must not happen in either round, not even when
    // nothing could be salvaged.
    EXPECT_FALSE(writer_->cancelled);
  }
}

TEST_F(VideoRecorderTest, EndsWithoutAResultWhenNothingWasRecordedOrFinishingFails) {
  make(VideoTarget::window(kPid));
  startRecording();
  EXPECT_EQ(recorder_->stop(5'000'000'000), std::nullopt);  // no picture ever
  EXPECT_TRUE(writer_->cancelled);

  // Replaced before make(), so that the cancelled flag of the first recording does not carry over
  // into the check at the end.
  writer_ = std::make_shared<WriterState>();
  writer_->finishError = "finishing timed out";
  log_.events.clear();
  make(VideoTarget::window(kPid));
  startRecording();
  // Index 1, because the service state still holds the first recorder's stream at 0.
  deliver(1, picture(), FrameStatus::complete);
  EXPECT_EQ(recorder_->stop(5'000'000'000), std::nullopt);
  EXPECT_TRUE(Log::hasLine(log_, "video: finalising the MP4 failed: finishing timed out"));
  EXPECT_FALSE(writer_->cancelled);  // the file stays
}

TEST_F(VideoRecorderTest, NothingAfterTheAudiosEndGoesIntoTheMovie) {
  make(VideoTarget::window(kPid));
  startRecording();
  deliver(0, picture(), FrameStatus::complete);
  const uint64_t end = clock_->active(uptimeNow());
  recorder_->endAt(end);
  // Puts the next picture clearly after the end and three frame intervals after the last one, so
  // its closeness to that one cannot be why it is left out.
  std::this_thread::sleep_for(100ms);
  deliver(0, picture(), FrameStatus::complete);  // while the WAV is being finished
  std::this_thread::sleep_for(1200ms);           // a keepalive would be due by now
  {
    std::lock_guard l(writer_->lock);
    EXPECT_EQ(writer_->videoPts.size(), 1u);
  }
  ASSERT_TRUE(recorder_->stop(end));
  // The writer gets exactly the end announced earlier, although more than a second has passed
  // since.
  EXPECT_EQ(*writer_->finishedAt, end);
}

TEST_F(VideoRecorderTest, AbandonWritesNothingMore) {
  make(VideoTarget::window(kPid));
  startRecording();
  deliver(0, picture(), FrameStatus::complete);
  recorder_->abandon();
  // Checked without draining the queue, so the writer must have been abandoned by the time
  // abandon() returns.
  EXPECT_TRUE(writer_->abandoned);
  recorder_->audio(std::vector<float>(100), 0);
  // Also drains the queue, so the audio handed over just before has had its chance to arrive when
  // the lists are checked.
  deliver(0, picture(), FrameStatus::complete);
  std::lock_guard l(writer_->lock);
  EXPECT_TRUE(writer_->audio.empty());
  EXPECT_EQ(writer_->videoPts.size(), 1u);
}

}  // namespace
}  // namespace qh
