#include "helper/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qh {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Everything the recorder said, in order, from any thread.
class Recorded {
 public:
  // The callbacks hold a plain pointer to this object, so it has to outlive the recorder and any
  // work still on the recorder's queues.
  RecorderOutput output() {
    return {
        [this](const Json& e) { add(e.dump(), &events_); },
        [this](std::string_view m) { add(std::string(m), &diagnostics_); },
        [this](const HelperError& e) { add(e.code + ": " + e.message, &fatals_); },
        [this](int code) { add(std::to_string(code), &exits_); },
    };
  }
  std::vector<std::string> events() const { return copy(events_); }
  std::vector<std::string> diagnostics() const { return copy(diagnostics_); }
  std::vector<std::string> fatals() const { return copy(fatals_); }
  std::vector<std::string> exits() const { return copy(exits_); }

  // Waits until `pred` holds for the recorded events (or 5 s).
  bool waitEvents(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held and gets the events passed in. It must not call
    // events() or the other accessors, which would lock the same mutex again.
    return changed_.wait_for(lock, 5s, [&] { return pred(events_); });
  }
  // For conditions that use the accessors of this object: the lock is released while the predicate
  // runs, since those accessors take it themselves.
  bool waitUntil(const std::function<bool()>& pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] {
      lock.unlock();
      bool ok = pred();
      lock.lock();
      return ok;
    });
  }
  size_t countEvents(const std::string& needle) const {
    auto all = events();
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& e) { return e.find(needle) != std::string::npos; });
  }

 private:
  void add(std::string text, std::vector<std::string>* into) {
    {
      std::lock_guard lock(mutex_);
      into->push_back(std::move(text));
    }
    changed_.notify_all();
  }
  // The argument is just a reference until the lock is held; the copying happens inside, so
  // callers can walk the result while other threads keep adding.
  std::vector<std::string> copy(const std::vector<std::string>& v) const {
    std::lock_guard lock(mutex_);
    return v;
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_, diagnostics_, fatals_, exits_;
};

// A call log shared by the fakes, to check the order of the stop.
struct CallLog {
  // Sources and session share one log, so the position of two entries shows which call came first
  // even when different fakes made them.
  void add(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

class FakeSession : public CaptureSession {
 public:
  explicit FakeSession(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void setOnLevels(LevelsCallback h) override { onLevels = std::move(h); }
  void setOnFatal(FatalCallback h) override { onFatal = std::move(h); }
  void setAudioTap(AudioTap) override {}
  const std::shared_ptr<ActiveClock>& clock() const override { return clock_; }
  void start() override { log_->add("session.start"); }
  bool isPaused() const override { return paused; }
  void pushMic(std::span<const float> s) override { append(mic, s); }
  void pushSystem(std::span<const float> s) override { append(system, s); }
  void clearMicRing() override { log_->add("session.clearMic"); }
  void clearSystemRing() override { log_->add("session.clearSystem"); }
  void pause(std::function<void()> then) override {
    queue.post([this, then] {
      if (stopped || paused) return;
      paused = true;
      then();
    });
  }
  void resume(std::function<void()> then) override {
    queue.post([this, then] {
      if (stopped || !paused) return;
      paused = false;
      then();
    });
  }
  bool isStopped() override {
    return queue.sync([this] { return stopped.load(); });
  }
  std::chrono::system_clock::time_point startedAt() const override { return started; }
  uint64_t stopWriting() override {
    log_->add("session.stopWriting");
    queue.sync([this] { stopped = true; });
    return 1'000'000'000;
  }
  void closeFile() override {
    log_->add("session.closeFile");
    if (closeFileError) throw std::runtime_error(*closeFileError);
  }
  Summary finalize() override {
    log_->add("session.finalize");
    if (finalizeError) throw std::runtime_error(*finalizeError);
    return summary;
  }
  RingCounts ringCounts() const override { return {1, 2, 3, 4}; }

  std::vector<float> micSamples() {
    std::lock_guard lock(mutex);
    return mic;
  }
  std::vector<float> systemSamples() {
    std::lock_guard lock(mutex);
    return system;
  }

  LevelsCallback onLevels;
  FatalCallback onFatal;
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};
  std::chrono::system_clock::time_point started =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1741356309042));
  Summary summary;
  std::optional<std::string> closeFileError;
  std::optional<std::string> finalizeError;
  SerialQueue queue{"qv.capture.writer"};

 private:
  void append(std::vector<float>& into, std::span<const float> s) {
    std::lock_guard lock(mutex);
    into.insert(into.end(), s.begin(), s.end());
  }
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<ActiveClock> clock_ = std::make_shared<ActiveClock>();
  std::mutex mutex;
  std::vector<float> mic, system;
};

// Packs left and right samples into a buffer of raw bytes. Four values make 2 frames and 16 bytes,
// so the input needs an even number of samples.
AudioBuffer stereo(std::vector<float> interleaved) {
  AudioBuffer b;
  b.sampleRate = 48000;
  b.channels = 2;
  b.frames = static_cast<uint32_t>(interleaved.size() / 2);
  b.data.resize(interleaved.size() * sizeof(float));
  std::memcpy(b.data.data(), interleaved.data(), b.data.size());
  return b;
}

// A source whose buffers the test delivers on the source's own queue.
struct SourceQueue {
  // Stands for the thread on which a real source would deliver its audio; the sink is called there
  // and not on the test's thread.
  SerialQueue queue;
  std::mutex mutex;
  AudioSink sink;
  // Copies the sink under the mutex and calls it after the lock is released, so the sink's own
  // work never runs while the mutex is held. With no sink set the buffer is dropped. The sync
  // makes the call return after the sink has finished, so a test can check the samples straight
  // away.
  void deliver(const AudioBuffer& buffer) {
    queue.sync([&] {
      AudioSink s;
      {
        std::lock_guard lock(mutex);
        s = sink;
      }
      if (s) s(buffer);
    });
  }
  void setSink(AudioSink s) {
    std::lock_guard lock(mutex);
    sink = std::move(s);
  }
  bool hasSink() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(sink);
  }
};

// Its samples come from the shared source queue, which the platform keeps, so a test can still ask
// whether a sink is hooked up after the recorder has let go of the microphone.
class FakeMic : public MicrophoneSource {
 public:
  FakeMic(std::shared_ptr<CallLog> log, std::shared_ptr<SourceQueue> q,
          std::shared_ptr<FarEndFeed> farEnd)
      : log_(log), q_(q), farEnd_(std::move(farEnd)) {}
  void setSink(AudioSink sink) override { q_->setSink(std::move(sink)); }
  void setOnConfigurationChange(std::function<void()> h) override { onConfigChange = h; }
  // Each call uses up one scripted error, so a list with one entry means that the next start fails
  // and the one after it works. The call is logged before the throw, so failed starts count in the
  // log too.
  void startEngine() override {
    log_->add("mic.start");
    if (farEnd_) farEnd_->connect([this](const AudioBuffer&) { ++farEndBuffers; });
    if (!startErrors.empty()) {
      auto e = startErrors.front();
      startErrors.erase(startErrors.begin());
      throw e;
    }
  }
  void stopEngine() override {
    log_->add("mic.stop");
    // Undoes the connection made in startEngine(), so a restart connects the feed anew.
    if (farEnd_) farEnd_->disconnect();
  }
  std::function<void()> onConfigChange;
  // Taken from the front, one per start. The platform copies its own list into here when it makes
  // the microphone, so later failures must be set on this object.
  std::vector<HelperError> startErrors;
  std::atomic<int> farEndBuffers{0};  // what the echo canceller would have heard

 private:
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<SourceQueue> q_;
  std::shared_ptr<FarEndFeed> farEnd_;
};

class FakeSystem : public SystemAudioSource {
 public:
  FakeSystem(std::string backend, std::shared_ptr<CallLog> log, std::shared_ptr<SourceQueue> q)
      : backend_(std::move(backend)), log_(log), q_(q) {}
  std::string backend() const override { return backend_; }
  // A scripted failure is thrown before the sink is stored, so a source that failed to start never
  // delivers anything.
  void start(AudioSink sink) override {
    log_->add(backend_ + ".start");
    if (startError) throw *startError;
    q_->setSink(std::move(sink));
  }
  void stop() override {
    log_->add(backend_ + ".stop");
    // Clearing the sink here makes a later deliver() do nothing.
    q_->setSink(nullptr);
  }
  void outputDeviceChanged() override { log_->add(backend_ + ".outputChanged"); }
  std::optional<TapTarget> target() const override { return target_; }

  std::optional<HelperError> startError;
  // The recorder's scope line depends on this. It stays empty for the sink monitor, which cannot
  // aim at a process.
  std::optional<TapTarget> target_;

 private:
  std::string backend_;
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<SourceQueue> q_;
};

// The registration outlives the recorder's listener object, so tests can still fire it.
struct ListenerState {
  ListenerState(Queue& q, std::function<void()> h) : queue(q), handler(std::move(h)) {}
  // Whether the listener was cancelled is checked when the posted work runs and not when it is
  // posted, so a stop that gets onto the queue in between still suppresses the handler.
  void fire() {
    queue.post([this] {
      if (!cancelled) handler();
    });
  }
  // A reference to the recorder's queue, so fire() may be called just while the recorder is alive.
  Queue& queue;
  std::function<void()> handler;
  std::atomic<bool> cancelled{false};
};

// The scripted devices and session; the test sets what each step does before start().
class FakePlatform : public RecordingDevices {
 public:
  void requestMicrophone(std::chrono::seconds t) override {
    log->add("requestMicrophone " + std::to_string(t.count()));
  }
  PermissionState microphonePermission() override { return micPermission; }
  PermissionState systemAudioPermission() override {
    log->add("systemAudioPermission");
    return systemPermission;
  }
  bool tapAvailable() override { return tapOk; }
  std::shared_ptr<CaptureSession> makeSession(const std::filesystem::path& path, SampleRate rate) {
    log->add("session " + path.string() + " " + std::to_string(rate.hertz()));
    if (sessionError) throw std::runtime_error(*sessionError);
    auto s = std::make_shared<FakeSession>(log);
    session = s.get();
    return s;
  }
  std::unique_ptr<MicrophoneSource> makeMicrophone(bool aec,
                                                   std::shared_ptr<FarEndFeed> farEnd) override {
    log->add(aec ? "mic aec" : "mic");
    EXPECT_EQ(aec, farEnd != nullptr) << "the feed comes with voice processing only";
    auto m = std::make_unique<FakeMic>(log, micQueue, std::move(farEnd));
    m->startErrors = micStartErrors;
    mic = m.get();
    return m;
  }
  std::unique_ptr<SystemAudioSource> makeProcessTap(const CaptureRequest&, Queue& control,
                                                    SystemAudioEvents e) override {
    EXPECT_EQ(control.label(), "qv.capture.control");
    events = e;
    auto t = std::make_unique<FakeSystem>("linux-process-tap", log, systemQueue);
    t->startError = tapError;
    t->target_ = tapTarget;
    return t;
  }
  std::unique_ptr<SystemAudioSource> makeSinkMonitor(Queue& control, SystemAudioEvents e) override {
    EXPECT_EQ(control.label(), "qv.capture.control");
    events = e;
    auto m = std::make_unique<FakeSystem>("linux-sink-monitor", log, systemQueue);
    m->startError = monitorError;
    return m;
  }
  std::unique_ptr<ServerListener> listen(Device d, Queue& q, std::function<void()> h) override {
    auto state = std::make_shared<ListenerState>(q, h);
    (d == Device::defaultSource ? sourceListener : sinkListener) = state;
    if (!listenersOk) return nullptr;
    return std::make_unique<ServerListener>([state] { state->cancelled = true; });
  }

  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  // The struct holds a mutex, so it can be neither copied nor moved; the braces after new build it
  // in place from its queue and two empty members.
  std::shared_ptr<SourceQueue> micQueue =
      std::shared_ptr<SourceQueue>(new SourceQueue{SerialQueue("qv.capture.mic"), {}, {}});
  std::shared_ptr<SourceQueue> systemQueue =
      std::shared_ptr<SourceQueue>(new SourceQueue{SerialQueue("qv.capture.tap"), {}, {}});
  PermissionState micPermission = PermissionState::granted;
  PermissionState systemPermission = PermissionState::granted;
  bool tapOk = true;
  bool listenersOk = true;
  std::optional<std::string> sessionError;
  std::vector<HelperError> micStartErrors;
  std::optional<HelperError> tapError;
  std::optional<HelperError> monitorError;
  // Two process objects, which gives the scope "process" and the "2 process object(s)" in the
  // diagnostic.
  TapTarget tapTarget = TapTarget::of({7, 9});

  SystemAudioEvents events;
  // These stay null until the recorder has asked for the object. They do not own it, so they must
  // not be used once the recorder is gone.
  FakeSession* session = nullptr;
  FakeMic* mic = nullptr;
  std::shared_ptr<ListenerState> sourceListener;
  std::shared_ptr<ListenerState> sinkListener;
};

struct Harness {
  Harness() { opts.wavPath = "/tmp/qh-rec/a.wav"; }
  // Work still on the control queue (a stop that just reported) reaches `recorded`: let it
  // finish before the fields go.
  ~Harness() {
    if (recorder) recorder->controlQueue().sync([] {});
    recorder.reset();
  }
  std::shared_ptr<Recorder> make() {
    RecorderParts parts;
    parts.devices = platform;
    parts.makeSession = [p = platform](const std::filesystem::path& path, SampleRate rate) {
      return p->makeSession(path, rate);
    };
    recorder = Recorder::create(opts, std::move(parts), recorded.output());
    return recorder;
  }
  std::shared_ptr<Recorder> started() {
    make()->start();
    return recorder;
  }
  RecordOptions opts;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  Recorded recorded;
  std::shared_ptr<Recorder> recorder;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(RecorderStart, RunsTheSequenceAndWiresEachSourceThroughItsOwnResampler) {
  Harness h;
  h.opts.wavPath = "/w/rel/a.wav";
  h.opts.sampleRate = kRate48k;
  h.opts.capture.app = "org.meet";
  h.make()->start();

  EXPECT_EQ(h.recorded.events(),
            (std::vector<std::string>{
                R"({"type":"state","state":"starting"})",
                R"({"type":"state","state":"recording","backend":"linux-process-tap",)"
                R"("startedAt":"2025-03-07T14:05:09.042Z","systemAudioScope":"process"})"}));
  EXPECT_EQ(h.recorded.diagnostics(),
            (std::vector<std::string>{
                "system audio scope: process (2 process object(s) match the capture target)"}));
  auto calls = h.platform->log->all();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[0], "requestMicrophone 120");
  EXPECT_EQ(calls[1], "session /w/rel/a.wav 48000");
  EXPECT_EQ(calls.back(), "session.start");

  h.platform->micQueue->deliver(stereo({0.2f, 0.4f, 1.0f, 0.0f}));
  h.platform->systemQueue->deliver(stereo({-0.5f, -0.5f}));
  EXPECT_EQ(h.platform->session->micSamples(), (std::vector<float>{0.3f, 0.5f}));
  EXPECT_EQ(h.platform->session->systemSamples(), (std::vector<float>{-0.5f}));

  // Levels pass through unthrottled, mic first.
  h.platform->session->onLevels(-23.4, -61.2);
  EXPECT_EQ(h.recorded.events().back(), R"({"type":"levels","mic":-23.4,"system":-61.2})");
}

// One row of the backend table: the requested backend, what the platform can do, and what the
// start must report.
struct BackendCase {
  const char* name;
  SystemBackend backend;
  bool tapAvailable;
  bool tapFails;
  CaptureRequest request;
  // expectations
  std::string eventBackend;  // empty: start fails
  std::string scopeLine;
  std::string fallbackLine;  // empty: none
  std::string error;         // code: message, when start fails
  // Whether the system audio permission must have been asked for; the rows expect this just where
  // a process tap is attempted.
  bool consultsPreflight;
};

// Makes the test output show the row's name where googletest would otherwise print the raw bytes
// of the struct.
void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

class RecorderBackend : public ::testing::TestWithParam<BackendCase> {};

// An empty eventBackend marks the rows in which start() must throw. Those rows also check the
// cleanup: the microphone started before the system source failed, so it has to be stopped again.
TEST_P(RecorderBackend, ChoosesFallsBackOrFails) {
  const auto& c = GetParam();
  Harness h;
  h.opts.backend = c.backend;
  h.opts.capture = c.request;
  h.platform->tapOk = c.tapAvailable;
  // A tap without a matching process records the whole system, so no row of the table expects the
  // scope "process".
  h.platform->tapTarget = TapTarget::wholeSystem();
  if (c.tapFails)
    h.platform->tapError = HelperError("internal", "process tap: boom (No such entity)");
  h.make();
  if (c.eventBackend.empty()) {
    try {
      h.recorder->start();
      FAIL() << "start succeeded";
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code + ": " + e.message, c.error);
    }
    // The microphone that was already running is stopped and unhooked.
    EXPECT_TRUE(contains(h.platform->log->all(), "mic.stop"));
    EXPECT_FALSE(h.platform->micQueue->hasSink());
    // The "starting" event was written before the failure, and no "recording" may follow it.
    EXPECT_EQ(h.recorded.events().size(), 1u);
  } else {
    h.recorder->start();
    auto events = h.recorded.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[1].find("\"backend\":\"" + c.eventBackend + "\""), std::string::npos)
        << events[1];
    std::vector<std::string> diags;
    // The fallback is reported before the scope, because the scope line describes the source that
    // finally runs.
    if (!c.fallbackLine.empty()) diags.push_back(c.fallbackLine);
    diags.push_back(c.scopeLine);
    EXPECT_EQ(h.recorded.diagnostics(), diags);
  }
  // Checked for failed starts too, since the question comes before the attempt to start the tap.
  EXPECT_EQ(contains(h.platform->log->all(), "systemAudioPermission"), c.consultsPreflight);
}

const CaptureRequest kNone{};
const CaptureRequest kPid{42, std::nullopt};

// A failing tap is replaced by the sink monitor under the automatic choice, with a diagnostic, but
// is fatal when the tap was asked for by name. Missing tap support follows the same split, except
// that the automatic choice then takes the monitor without a fallback line. The scope text tells
// apart why the whole system is recorded: no target was given, nothing matched, or the monitor
// cannot aim.
INSTANTIATE_TEST_SUITE_P(
    Table, RecorderBackend,
    ::testing::Values(
        BackendCase{"AutoTap", SystemBackend::automatic, true, false, kNone, "linux-process-tap",
                    "system audio scope: system (no capture target given)", "", "", true},
        BackendCase{"AutoTapNoMatch", SystemBackend::automatic, true, false, kPid,
                    "linux-process-tap",
                    "system audio scope: system (no process object matches the capture target)", "",
                    "", true},
        BackendCase{"AutoFallback", SystemBackend::automatic, true, true, kPid,
                    "linux-sink-monitor",
                    "system audio scope: system (the sink monitor cannot target a process)",
                    "process tap failed (process tap: boom (No such entity)); falling back to "
                    "the sink monitor",
                    "", true},
        BackendCase{"AutoNoTapSupport", SystemBackend::automatic, false, false, kNone,
                    "linux-sink-monitor", "system audio scope: system (no capture target given)",
                    "", "", false},
        BackendCase{"SckNeverAsksPreflight", SystemBackend::sck, true, false, kNone,
                    "linux-sink-monitor", "system audio scope: system (no capture target given)",
                    "", "", false},
        BackendCase{"TapFailureIsFatal", SystemBackend::tap, true, true, kNone, "", "", "",
                    "internal: process tap: boom (No such entity)", true},
        BackendCase{"TapUnsupported", SystemBackend::tap, false, false, kNone, "", "", "",
                    "unsupported-os: process taps need a sound server with per-stream capture",
                    false}),
    [](const auto& param) { return std::string(param.param.name); });

// Every block has its own harness and breaks one step of the start. Errors that a device throws as
// HelperError keep their code, while a plain exception from the session factory is wrapped as an
// io-error with its text at the end.
TEST(RecorderStart, StepFailuresBecomeTheirErrors) {
  {
    Harness h;
    h.platform->micPermission = PermissionState::denied;
    h.make();
    try {
      h.recorder->start();
      FAIL();
    } catch (const HelperError& e) {
      EXPECT_EQ(e, HelperError("mic-permission-denied", "Microphone permission is not granted"));
    }
    // The state "starting" goes out before the permission is checked, so a refused microphone
    // still leaves that one event.
    EXPECT_EQ(h.recorded.events(),
              (std::vector<std::string>{R"({"type":"state","state":"starting"})"}));
  }
  {
    Harness h;  // not determined goes on
    // Only a clear refusal stops the start; an undecided permission is left for the device itself
    // to settle.
    h.platform->micPermission = PermissionState::notDetermined;
    EXPECT_NO_THROW(h.started());
  }
  {
    Harness h;
    h.platform->sessionError = "No such file or directory";
    h.make();
    try {
      h.recorder->start();
      FAIL();
    } catch (const HelperError& e) {
      EXPECT_EQ(e, HelperError("io-error", "cannot create output file: No such file or directory"));
    }
  }
  {
    Harness h;
    h.platform->systemPermission = PermissionState::denied;
    h.make();
    try {
      h.recorder->start();
      FAIL();
    } catch (const HelperError& e) {
      EXPECT_EQ(e, HelperError("system-audio-permission-denied",
                               "System audio recording permission is not granted"));
    }
  }
  {
    Harness h;
    h.platform->micStartErrors = {HelperError("no-input-device", "no default input device")};
    h.make();
    try {
      h.recorder->start();
      FAIL();
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code, "no-input-device");
    }
    // The microphone starts before the system source, so its failure must keep the tap from being
    // started at all.
    EXPECT_FALSE(contains(h.platform->log->all(), "linux-process-tap.start"));
  }
  {
    Harness h;  // a listener that cannot register is not an error
    h.platform->listenersOk = false;
    EXPECT_NO_THROW(h.started());
  }
}

// Each command is posted to the session, and the event is written from the callback that the
// session runs when the state changes. Three commands that change nothing therefore leave no
// event: the early resume, the second pause and the unknown one, which gives a diagnostic instead.
TEST(RecorderCommands, PauseAndResumeReportOnlyWhatTookEffect) {
  Harness h;
  h.started();
  h.recorder->handle(HostCommand::resume);  // not paused: nothing
  h.recorder->handle(HostCommand::pause);
  h.recorder->handle(HostCommand::pause);
  // Waits for the third event, after "starting" and "recording". The sync on the next line lets
  // the second pause run as well, so that an unwanted extra event would be there before the count
  // is checked.
  ASSERT_TRUE(h.recorded.waitEvents([](auto& e) { return e.size() >= 3; }));
  h.platform->session->queue.sync([] {});

  // Buffers that arrive while paused are not converted or pushed.
  h.platform->micQueue->deliver(stereo({1, 1}));
  EXPECT_TRUE(h.platform->session->micSamples().empty());

  h.recorder->handle(HostCommand::resume);
  h.recorder->handle(HostCommand::unknown);
  ASSERT_TRUE(h.recorded.waitEvents([](auto& e) { return e.size() >= 4; }));
  h.platform->session->queue.sync([] {});
  auto events = h.recorded.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], R"({"type":"state","state":"paused"})");
  // Resuming repeats the whole recording event, with the session's original start time and not the
  // time of the resume.
  EXPECT_EQ(events[3], events[1]);  // same startedAt, backend and scope as the first
  EXPECT_EQ(h.recorded.diagnostics().back(), "unknown command");
}

TEST(RecorderStop, ASecondStopWritesOneResultAfterTheOrderedTeardown) {
  Harness h;
  h.opts.wavPath = "/tmp/qh-rec/a.wav";
  h.started();
  auto* s = h.platform->session;
  s->summary = {
      "/tmp/qh-rec/a.wav", 16000, s->started, s->started + std::chrono::microseconds(1999900), 250,
      std::string(64, 'a')};
  h.recorder->handle(HostCommand::stop);
  h.recorder->handle(HostCommand::stop);  // the end of input after the host's stop
  ASSERT_TRUE(h.recorded.waitUntil([&] { return !h.recorded.exits().empty(); }));
  h.recorder->controlQueue().sync([] {});  // the second stop has run too

  EXPECT_EQ(h.recorded.exits(), (std::vector<std::string>{"0"}));
  auto events = h.recorded.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], R"({"type":"state","state":"stopped"})");
  EXPECT_EQ(events[3],
            R"({"type":"result","outputPath":"/tmp/qh-rec/a.wav","backend":"linux-process-tap",)"
            R"("systemAudioScope":"process","startedAt":"2025-03-07T14:05:09.042Z",)"
            R"("endedAt":"2025-03-07T14:05:11.041Z","durationMs":1999,"pausedMs":250,)"
            R"("sampleRate":16000,"frames":16000,"underrunFrames":{"mic":1,"system":2},)"
            R"("droppedFrames":{"mic":3,"system":4},"sha256":")" +
                std::string(64, 'a') + R"(","video":null})");
  auto calls = h.platform->log->all();
  auto at = [&](const std::string& c) {
    return std::find(calls.begin(), calls.end(), c) - calls.begin();
  };
  EXPECT_LT(at("session.stopWriting"), at("mic.stop"));
  EXPECT_LT(at("mic.stop"), at("linux-process-tap.stop"));
  EXPECT_LT(at("linux-process-tap.stop"), at("session.closeFile"));
  EXPECT_LT(at("session.closeFile"), at("session.finalize"));
  EXPECT_TRUE(h.platform->sourceListener->cancelled);
  EXPECT_TRUE(h.platform->sinkListener->cancelled);
  EXPECT_FALSE(h.platform->micQueue->hasSink());
}

TEST(RecorderStop, FinaliseFailureIsFatalWithoutResult) {
  // Closing the file (header, sync) and hashing it fail alike.
  for (const bool whileClosing : {true, false}) {
    SCOPED_TRACE(whileClosing ? "closing" : "hashing");
    Harness h;
    h.started();
    (whileClosing ? h.platform->session->closeFileError : h.platform->session->finalizeError) =
        "No space left on device";
    h.recorder->handle(HostCommand::stop);
    ASSERT_TRUE(h.recorded.waitUntil([&] { return !h.recorded.fatals().empty(); }));
    EXPECT_EQ(h.recorded.fatals(),
              (std::vector<std::string>{"io-error: finalise failed: No space left on device"}));
    EXPECT_EQ(h.recorded.countEvents("stopped"), 0u);
    EXPECT_EQ(h.recorded.countEvents("result"), 0u);
    EXPECT_EQ(contains(h.platform->log->all(), "session.finalize"), !whileClosing);
  }
}

// A write failure ends the recording without a normal stop. The sources are shut down, but the
// session is not finalised, and a stop command that arrives afterwards must not add an exit code
// of 0.
TEST(RecorderStop, WriteFailureStopsTheSourcesAndWinsOverALaterStop) {
  Harness h;
  h.started();
  // The failure is raised on the session's queue, where a real writer would find it, and the
  // recorder has to carry it over to its control queue. Waiting for this call puts the failure
  // ahead of the stop that follows.
  h.platform->session->queue.sync(
      [&] { h.platform->session->onFatal(std::runtime_error("No space left on device")); });
  h.recorder->handle(HostCommand::stop);
  h.recorder->controlQueue().sync([] {});
  EXPECT_EQ(h.recorded.fatals(),
            (std::vector<std::string>{"io-error: write failed: No space left on device"}));
  EXPECT_TRUE(h.recorded.exits().empty());
  auto calls = h.platform->log->all();
  EXPECT_TRUE(contains(calls, "mic.stop"));
  EXPECT_TRUE(contains(calls, "linux-process-tap.stop"));
  EXPECT_FALSE(contains(calls, "session.finalize"));
}

// The source is told first, and the system ring is cleared directly after it, so audio left over
// from the old output is not mixed with the new one.
TEST(RecorderDevices, OutputChangeTellsTheSourceAndRestartsTheSystemChannel) {
  Harness h;
  h.started();
  h.platform->sinkListener->fire();
  h.recorder->controlQueue().sync([] {});
  EXPECT_EQ(h.recorded.events().back(), R"({"type":"device-changed","which":"output"})");
  auto calls = h.platform->log->all();
  auto it = std::find(calls.begin(), calls.end(), "linux-process-tap.outputChanged");
  ASSERT_NE(it, calls.end());
  EXPECT_EQ(*(it + 1), "session.clearSystem");

  // After the stop no device change reaches the recorder.
  h.recorder->handle(HostCommand::stop);
  h.recorder->controlQueue().sync([] {});
  // The listener was cancelled by the stop, so its posted work runs without calling the handler
  // and the count stays at one.
  h.platform->sinkListener->fire();
  h.recorder->controlQueue().sync([] {});
  EXPECT_EQ(h.recorded.countEvents("device-changed"), 1u);
}

// The source reports its own trouble through two callbacks. Re-attaching clears the system ring to
// bring the channel back in step. A stopped stream gives a non-fatal error event, and the
// recording goes on with the microphone.
TEST(RecorderDevices, SourceReattachResyncsAndAStoppedStreamIsNonFatal) {
  Harness h;
  h.opts.backend = SystemBackend::sck;
  // Echo cancellation gives the microphone a far-end feed, so one system buffer must reach it as
  // well as the session.
  h.opts.aec = true;
  h.started();
  h.platform->systemQueue->deliver(stereo({0.1f, 0.1f}));
  EXPECT_EQ(h.platform->mic->farEndBuffers, 1);  // the echo canceller hears system audio

  // Run on the control queue, since that is the queue the source was given for its events.
  h.recorder->controlQueue().sync([&] { h.platform->events.reattached(); });
  EXPECT_EQ(h.platform->log->all().back(), "session.clearSystem");
  // The reason "Killed" does not appear in the event, whose message is fixed.
  h.recorder->controlQueue().sync([&] { h.platform->events.streamStopped("Killed"); });
  EXPECT_EQ(h.recorded.events().back(),
            R"({"type":"error","code":"internal","message":"system audio stream stopped",)"
            R"("fatal":false})");
  EXPECT_TRUE(h.recorded.fatals().empty());
}

// One switch of the input device can raise several notifications. Each listener call writes its
// own event, but the restart waits 300 ms and is done once for the whole burst.
TEST(RecorderDevices, InputChangesCoalesceIntoOneRestartAfter300ms) {
  Harness h;
  h.started();
  // Counts the engine starts so far, including the one made by start() itself, so 1 means not
  // restarted yet.
  auto startsBefore = [&] {
    auto c = h.platform->log->all();
    return std::count(c.begin(), c.end(), "mic.start");
  };
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) h.platform->sourceListener->fire();
  h.platform->mic->onConfigChange();  // the engine's own change: a restart, but no event
  // Twice: each listener call queues the restart step behind the first sync.
  h.recorder->controlQueue().sync([] {});
  h.recorder->controlQueue().sync([] {});
  // Three and not four: the engine's own configuration change asks for a restart but is not
  // reported as a device change.
  EXPECT_EQ(h.recorded.countEvents(R"("which":"microphone")"), 3u);
  // Judged only while the delay cannot have run out yet: a loaded machine may take longer.
  const auto starts = startsBefore();
  if (std::chrono::steady_clock::now() - t0 < 290ms) {
    EXPECT_EQ(starts, 1) << "restarted early";
  }

  ASSERT_TRUE(h.recorded.waitUntil(
      [&] { return contains(h.recorded.diagnostics(), "microphone re-attached"); }));
  // The limit is 10 ms below the delay, to leave room for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
  // Longer than the restart delay, so a second restart left over from the burst would have run by
  // now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(startsBefore(), 2);
  auto calls = h.platform->log->all();
  // The ring is cleared after the engine runs again, so the microphone channel begins with fresh
  // samples.
  EXPECT_EQ(calls.back(), "session.clearMic");
}

// The recording keeps its system channel when the new input device cannot be opened. The failure
// is reported twice, as an event with fatal set to false and as a diagnostic.
TEST(RecorderDevices, FailedRestartIsANonFatalErrorAndRecordingGoesOn) {
  Harness h;
  h.platform->micStartErrors = {};
  h.started();
  // Set on the microphone and not on the platform, whose list was copied when the microphone was
  // made. The first start has already succeeded, so this error hits the restart.
  h.platform->mic->startErrors = {HelperError("no-input-device", "no default input device")};
  h.platform->sourceListener->fire();
  ASSERT_TRUE(h.recorded.waitEvents([](auto& e) {
    return !e.empty() && e.back().find("\"type\":\"error\"") != std::string::npos;
  }));
  EXPECT_EQ(h.recorded.events().back(),
            R"({"type":"error","code":"no-input-device","message":"no default input device",)"
            R"("fatal":false})");
  EXPECT_TRUE(
      contains(h.recorded.diagnostics(), "microphone re-attach failed: no default input device"));
  EXPECT_TRUE(h.recorded.fatals().empty());

  // A restart that comes due after the stop does nothing.
  h.platform->sourceListener->fire();
  h.recorder->handle(HostCommand::stop);
  // Waits past the 300 ms delay, so the restart asked for just before the stop has come due.
  std::this_thread::sleep_for(400ms);
  auto calls = h.platform->log->all();
  // The two starts are the one at the beginning and the restart that failed, which is logged
  // before it throws.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "mic.start"), 2);
}

}  // namespace
}  // namespace qh
