// pw_capture_probe: what a recording would cost with PipeWire's own stream API for its data, for
// record_native_bench.sh. Two capture streams, the microphone and the sink's output (the sink's
// node captured, stream.capture.sink), in the devices' own format; each buffer is copied into an
// AudioBuffer and handed, on the thread that got it, to what the helper's record streams feed:
// the recorder's resampler and the recording session, which writes the stereo WAV and computes
// the levels (printed as the helper's "levels" lines). With --sum the samples are only summed:
// the least a native client does.
//
//   pw_capture_probe [--out PATH.wav | --sum] [--rate 16000|48000] [--stream-rate HZ]
//                    [--device-rate HZ] [--mic NODE] [--sink NODE] [--rt] [--filter]
//                    [--config NAME] [--remote NAME]
//
// --rate is the WAV's rate. The streams ask the device's rate (--device-rate, 48000, or what
// the pulse server says of the devices in the build with the control connection) unless
// --stream-rate asks another, which PipeWire then converts in this process. --rt runs the
// buffers' handler on PipeWire's data thread (PW_STREAM_FLAG_RT_PROCESS) instead of the thread
// loop's. --config names the client configuration (config.name: a name under PipeWire's
// configuration folders, an absolute path, or "null" for none, in which case the native
// protocol, client-node and adapter modules are loaded here). An empty --mic or --sink leaves
// the choice to the session manager: the default source, or the default sink. --filter uses a
// pw_filter with one float port per channel instead of a pw_stream: no converter in this
// process (the ports take the graph's rate and the devices' channels), the channels interleaved
// here into the fragment; the probe links the ports itself, by channel, to the named devices'
// (--mic and --sink must then name them).
//
// Built twice: pw_capture_probe links no libpulse; pw_capture_probe_pulse also keeps the
// helper's control connection to the pulse server (its PulseConnection, connected, subscribed,
// the default devices and their formats read, listeners for the events the recorder follows).
//
// Writes {"type":"state","state":"recording"} on standard output once both streams delivered
// (and the session started), and on standard error the time from the start of main to each
// stream's first buffer. SIGINT or SIGTERM stops it; exit 0 after the WAV is finished.
#include <pipewire/filter.h>
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "capture_core/audio_buffer.h"
#include "capture_core/resampler.h"
#include "capture_engine/recording_session.h"
#include "pw_capture_probe_params.h"
#ifdef QH_PROBE_PULSE
#include "base/dispatch.h"
#include "platform/pulse/pulse_connection.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point kStart = Clock::now();

double msSinceStart() {
  return std::chrono::duration<double, std::milli>(Clock::now() - kStart).count();
}

struct Options {
  std::string out;
  bool sum = false;
  uint32_t rate = 48000;
  uint32_t streamRate = 0;
  uint32_t deviceRate = 48000;
  std::string mic = "virtmic";
  std::string sink = "speakers";
  bool rt = false;
  bool filter = false;
  std::string config;
  std::string remote;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "pw_capture_probe: %s\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    auto number = [&]() -> uint32_t { return static_cast<uint32_t>(std::stoul(value())); };
    if (a == "--out")
      o.out = value();
    else if (a == "--sum")
      o.sum = true;
    else if (a == "--rate")
      o.rate = number();
    else if (a == "--stream-rate")
      o.streamRate = number();
    else if (a == "--device-rate")
      o.deviceRate = number();
    else if (a == "--mic")
      o.mic = value();
    else if (a == "--sink")
      o.sink = value();
    else if (a == "--rt")
      o.rt = true;
    else if (a == "--filter")
      o.filter = true;
    else if (a == "--config")
      o.config = value();
    else if (a == "--remote")
      o.remote = value();
    else
      usage(("unknown option " + a).c_str());
  }
  if (o.out.empty() && !o.sum) usage("--out or --sum is needed");
  if (o.filter && o.streamRate) usage("--filter takes the graph's rate");
  return o;
}

// One capture stream. `onData` runs on the thread that handles the stream's buffers, as the
// helper's data handler runs on the pulse main loop.
struct Capture {
  std::string label;
  pw_stream* stream = nullptr;
  pw_filter* filter = nullptr;
  std::vector<void*> ports;  // the filter's, one a channel
  spa_hook listener{};
  qh::AudioBuffer fragment;  // reused by every buffer
  size_t frameBytes = 0;
  std::function<void(const qh::AudioBuffer&)> onData;
  std::atomic<bool> delivered{false};
  uint64_t buffers = 0;
};

void onProcess(void* userdata) {
  auto* c = static_cast<Capture*>(userdata);
  pw_buffer* b = pw_stream_dequeue_buffer(c->stream);
  if (!b) return;
  const spa_data& d = b->buffer->datas[0];
  const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
  const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
  const auto frames = static_cast<uint32_t>(size / c->frameBytes);
  const size_t whole = static_cast<size_t>(frames) * c->frameBytes;
  if (d.data) {
    const auto* first = static_cast<const std::byte*>(d.data) + offset;
    c->fragment.data.assign(first, first + whole);
  } else {
    c->fragment.data.assign(whole, std::byte{0});
  }
  c->fragment.frames = frames;
  pw_stream_queue_buffer(c->stream, b);
  if (frames == 0) return;
  ++c->buffers;
  if (!c->delivered.exchange(true))
    std::fprintf(stderr, "%s: first buffer %.1f ms after start (%u frames)\n", c->label.c_str(),
                 msSinceStart(), frames);
  c->onData(c->fragment);
}

// Every change is said, so that a device's loss (the node gone, the stream unlinked and not
// moved: node.dont-reconnect) shows how a native stream ends.
void onStateChanged(void* userdata, pw_stream_state, pw_stream_state state, const char* error) {
  auto* c = static_cast<Capture*>(userdata);
  std::fprintf(stderr, "%s: %s%s%s at %.1f ms\n", c->label.c_str(),
               pw_stream_state_as_string(state), error ? ": " : "", error ? error : "",
               msSinceStart());
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = onStateChanged;
  e.process = onProcess;
  return e;
}();

void connectCapture(Capture& c, pw_core* core, const std::string& target, bool sinkOutput,
                    uint32_t rate, uint32_t channels, bool int16, bool rt) {
  c.fragment.sampleRate = rate;
  c.fragment.channels = channels;
  c.fragment.format = int16 ? qh::SampleFormat::int16 : qh::SampleFormat::float32;
  c.fragment.interleaved = true;
  c.frameBytes = channels * qh::bytesPerSample(c.fragment.format);
  // 50 ms, as the helper's record streams ask.
  const std::string latency = std::to_string(rate / 20) + "/" + std::to_string(rate);
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                           "Capture", PW_KEY_NODE_LATENCY, latency.c_str(),
                                           PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  if (!target.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());
  if (sinkOutput) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  c.stream = pw_stream_new(core, c.label.c_str(), props);
  if (!c.stream) usage("pw_stream_new failed");
  pw_stream_add_listener(c.stream, &c.listener, &kStreamEvents, &c);
  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[1] = {qh_probe_audio_format(&builder, int16 ? 1 : 0, rate, channels)};
  auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                   (rt ? PW_STREAM_FLAG_RT_PROCESS : 0));
  if (pw_stream_connect(c.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0)
    usage("pw_stream_connect failed");
}

void onFilterProcess(void* userdata, spa_io_position* position) {
  auto* c = static_cast<Capture*>(userdata);
  const uint32_t frames = position->clock.duration;
  const size_t channels = c->ports.size();
  c->fragment.data.resize(static_cast<size_t>(frames) * channels * sizeof(float));
  auto* out = reinterpret_cast<float*>(c->fragment.data.data());
  for (size_t ch = 0; ch < channels; ++ch) {
    const auto* in = static_cast<const float*>(pw_filter_get_dsp_buffer(c->ports[ch], frames));
    for (uint32_t i = 0; i < frames; ++i) out[i * channels + ch] = in ? in[i] : 0.0f;
  }
  c->fragment.frames = frames;
  if (frames == 0) return;
  ++c->buffers;
  if (!c->delivered.exchange(true))
    std::fprintf(stderr, "%s: first buffer %.1f ms after start (%u frames)\n", c->label.c_str(),
                 msSinceStart(), frames);
  c->onData(c->fragment);
}

void onFilterStateChanged(void* userdata, pw_filter_state, pw_filter_state state,
                          const char* error) {
  auto* c = static_cast<Capture*>(userdata);
  std::fprintf(stderr, "%s: filter %s%s%s at %.1f ms\n", c->label.c_str(),
               pw_filter_state_as_string(state), error ? ": " : "", error ? error : "",
               msSinceStart());
}

const pw_filter_events kFilterEvents = [] {
  pw_filter_events e{};
  e.version = PW_VERSION_FILTER_EVENTS;
  e.state_changed = onFilterStateChanged;
  e.process = onFilterProcess;
  return e;
}();

void connectFilter(Capture& c, pw_core* core, const std::string& target, bool sinkOutput,
                   uint32_t rate, uint32_t channels, bool rt) {
  c.fragment.sampleRate = rate;
  c.fragment.channels = channels;
  c.fragment.format = qh::SampleFormat::float32;
  c.fragment.interleaved = true;
  c.frameBytes = channels * sizeof(float);
  const std::string latency = std::to_string(rate / 20) + "/" + std::to_string(rate);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
      "Stream/Input/Audio", PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_NODE_DONT_RECONNECT,
      "true", PW_KEY_NODE_AUTOCONNECT, "true", nullptr);
  if (!target.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());
  if (sinkOutput) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  // Named apart, so that their ports can be linked by name.
  pw_properties_set(props, PW_KEY_NODE_NAME, sinkOutput ? "probe-system" : "probe-microphone");
  c.filter = pw_filter_new(core, c.label.c_str(), props);
  if (!c.filter) usage("pw_filter_new failed");
  pw_filter_add_listener(c.filter, &c.listener, &kFilterEvents, &c);
  const char* positions[] = {"FL", "FR"};
  for (uint32_t ch = 0; ch < channels; ++ch) {
    const char* position = channels == 1 ? "MONO" : positions[ch % 2];
    const std::string name = std::string("input_") + position;
    pw_properties* portProps =
        pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                          name.c_str(), PW_KEY_AUDIO_CHANNEL, position, nullptr);
    void* port = pw_filter_add_port(c.filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS,
                                    0, portProps, nullptr, 0);
    if (!port) usage("pw_filter_add_port failed");
    c.ports.push_back(port);
  }
  if (pw_filter_connect(c.filter, rt ? PW_FILTER_FLAG_RT_PROCESS : PW_FILTER_FLAG_NONE, nullptr,
                        0) < 0)
    usage("pw_filter_connect failed");
}

// The filters' links, made here as the ports appear: the session manager links no filter. Each
// filter port takes the target's output port of its channel (a sink's monitor ports).
struct Linker {
  struct Port {
    uint32_t id, node;
    bool output, monitor;
    std::string channel;
  };
  pw_core* core = nullptr;
  spa_hook hook{};
  std::map<uint32_t, std::string> nodes;  // id to node.name
  std::vector<Port> ports;
  // Filter node name, target node name, whether the target's monitor ports are taken.
  std::vector<std::tuple<std::string, std::string, bool>> wanted;
  std::vector<std::pair<uint32_t, uint32_t>> made;
  std::vector<pw_proxy*> links;

  void link() {
    for (const auto& [filter, target, monitor] : wanted)
      for (const Port& in : ports) {
        if (in.output || nodes[in.node] != filter) continue;
        for (const Port& out : ports) {
          if (!out.output || out.monitor != monitor || nodes[out.node] != target ||
              out.channel != in.channel)
            continue;
          std::pair<uint32_t, uint32_t> pair{out.id, in.id};
          if (std::find(made.begin(), made.end(), pair) != made.end()) continue;
          made.push_back(pair);
          const std::string o = std::to_string(out.id), i = std::to_string(in.id);
          pw_properties* props =
              pw_properties_new(PW_KEY_LINK_OUTPUT_PORT, o.c_str(), PW_KEY_LINK_INPUT_PORT,
                                i.c_str(), PW_KEY_OBJECT_LINGER, "false", nullptr);
          auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
              core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
          pw_properties_free(props);
          if (proxy) links.push_back(proxy);
        }
      }
  }
};

void onGlobal(void* userdata, uint32_t id, uint32_t, const char* type, uint32_t,
              const spa_dict* props) {
  auto* l = static_cast<Linker*>(userdata);
  if (!props) return;
  auto get = [props](const char* key) {
    const char* v = spa_dict_lookup(props, key);
    return std::string(v ? v : "");
  };
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    l->nodes[id] = get(PW_KEY_NODE_NAME);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    l->ports.push_back({id, static_cast<uint32_t>(std::stoul("0" + get(PW_KEY_NODE_ID))),
                        get(PW_KEY_PORT_DIRECTION) == "out", get(PW_KEY_PORT_MONITOR) == "true",
                        get(PW_KEY_AUDIO_CHANNEL)});
  } else {
    return;
  }
  l->link();
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = onGlobal;
  return e;
}();

// The devices' formats: the helper reads them from the pulse server; without it, the given
// device rate, mono for the microphone and stereo float for the sink (the bench's devices).
struct DeviceFormat {
  uint32_t rate = 48000;
  uint32_t channels = 1;
  bool int16 = false;
};

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any thread starts, so that only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  DeviceFormat mic{o.deviceRate, 1, false};
  DeviceFormat system{o.deviceRate, 2, false};
#ifdef QH_PROBE_PULSE
  // The helper's control connection, kept for the whole run as the recorder keeps it.
  auto connection = qh::PulseConnection::connect({});
  qh::ServerInfo info = connection->serverInfo();
  for (const auto& s : connection->sources())
    if (s.name == info.defaultSource)
      mic = {s.rate, s.channels, s.format == qh::DeviceSampleFormat::int16};
  for (const auto& s : connection->sinks())
    if (s.name == info.defaultSink)
      system = {s.rate, s.channels, s.format == qh::DeviceSampleFormat::int16};
  (void)connection->audioProcesses();
  qh::SerialQueue control("qv.capture.control");
  std::vector<std::unique_ptr<qh::ServerListener>> listeners;
  for (auto event : {qh::ServerEvent::defaultSinkChanged, qh::ServerEvent::defaultSourceChanged,
                     qh::ServerEvent::sinkInputsChanged, qh::ServerEvent::disconnected,
                     qh::ServerEvent::reconnected})
    listeners.push_back(connection->listen(event, control, [] {}));
  std::fprintf(stderr, "pulse control connection up %.1f ms after start\n", msSinceStart());
#endif
  if (o.streamRate) mic.rate = system.rate = o.streamRate;
  // The session's sink mixes several streams of one sink as floats; one stream of a 16-bit
  // device comes as it is, as in the helper.

  pw_init(nullptr, nullptr);
  pw_thread_loop* loop = pw_thread_loop_new("pw-probe", nullptr);
  pw_properties* contextProps = pw_properties_new(nullptr, nullptr);
  if (!o.config.empty()) pw_properties_set(contextProps, PW_KEY_CONFIG_NAME, o.config.c_str());
  pw_context* context = pw_context_new(pw_thread_loop_get_loop(loop), contextProps, 0);
  if (!context) usage("pw_context_new failed");
  if (o.config == "null") {
    for (const char* module : {"libpipewire-module-protocol-native",
                               "libpipewire-module-client-node", "libpipewire-module-adapter"})
      if (!pw_context_load_module(context, module, nullptr, nullptr)) usage(module);
  }
  if (pw_thread_loop_start(loop) < 0) usage("pw_thread_loop_start failed");

  std::shared_ptr<qh::RecordingSession> session;
  std::unique_ptr<qh::Resampler> micResampler, systemResampler;
  if (!o.sum) {
    session = qh::RecordingSession::create(o.out, qh::SampleRate(o.rate));
    session->setOnLevels([](double micLevel, double systemLevel) {
      std::printf("{\"type\":\"levels\",\"mic\":%.1f,\"system\":%.1f}\n", micLevel, systemLevel);
      std::fflush(stdout);
    });
    session->setOnFatal(
        [](const std::exception& e) { std::fprintf(stderr, "session failed: %s\n", e.what()); });
    micResampler = std::make_unique<qh::Resampler>(qh::SampleRate(o.rate));
    systemResampler = std::make_unique<qh::Resampler>(qh::SampleRate(o.rate));
  }

  Capture micCapture, systemCapture;
  micCapture.label = "microphone";
  systemCapture.label = "system audio";
  std::atomic<double> sums[2] = {0.0, 0.0};
  auto summer = [&sums](int which) {
    return [&sums, which](const qh::AudioBuffer& buffer) {
      double s = 0;
      if (buffer.format == qh::SampleFormat::int16) {
        const auto* v = reinterpret_cast<const int16_t*>(buffer.data.data());
        for (size_t i = 0, n = buffer.data.size() / 2; i < n; ++i) s += v[i];
      } else {
        const auto* v = reinterpret_cast<const float*>(buffer.data.data());
        for (size_t i = 0, n = buffer.data.size() / 4; i < n; ++i) s += v[i];
      }
      sums[which].store(sums[which].load(std::memory_order_relaxed) + s, std::memory_order_relaxed);
    };
  };
  if (o.sum) {
    micCapture.onData = summer(0);
    systemCapture.onData = summer(1);
  } else {
    micCapture.onData = [&](const qh::AudioBuffer& buffer) {
      if (!session->isPaused()) session->pushMic(micResampler->convert(buffer));
    };
    systemCapture.onData = [&](const qh::AudioBuffer& buffer) {
      if (!session->isPaused()) session->pushSystem(systemResampler->convert(buffer));
    };
  }

  pw_thread_loop_lock(loop);
  pw_properties* coreProps = nullptr;
  if (!o.remote.empty())
    coreProps = pw_properties_new(PW_KEY_REMOTE_NAME, o.remote.c_str(), nullptr);
  pw_core* core = pw_context_connect(context, coreProps, 0);
  if (!core) {
    pw_thread_loop_unlock(loop);
    usage("pw_context_connect failed");
  }
  Linker linker;
  pw_registry* registry = nullptr;
  if (o.filter) {
    linker.core = core;
    linker.wanted = {{"probe-microphone", o.mic, false}, {"probe-system", o.sink, true}};
    registry = qh_probe_watch_registry(core, &linker.hook, &kRegistryEvents, &linker);
    connectFilter(micCapture, core, o.mic, false, mic.rate, mic.channels, o.rt);
    connectFilter(systemCapture, core, o.sink, true, system.rate, system.channels, o.rt);
  } else {
    connectCapture(micCapture, core, o.mic, false, mic.rate, mic.channels, mic.int16, o.rt);
    connectCapture(systemCapture, core, o.sink, true, system.rate, system.channels, system.int16,
                   o.rt);
  }
  pw_thread_loop_unlock(loop);

  if (session) {
    session->start();  // waits for both sources' first audio, as the recorder does
  } else {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!(micCapture.delivered && systemCapture.delivered) && Clock::now() < deadline) {
      const timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
  }
  std::fprintf(stderr, "recording %.1f ms after start\n", msSinceStart());
  std::printf("{\"type\":\"state\",\"state\":\"recording\"}\n");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);

  pw_thread_loop_lock(loop);
  for (Capture* c : {&micCapture, &systemCapture}) {
    spa_hook_remove(&c->listener);
    if (c->stream) pw_stream_destroy(c->stream);
    if (c->filter) pw_filter_destroy(c->filter);
  }
  for (pw_proxy* link : linker.links) pw_proxy_destroy(link);
  if (registry) {
    spa_hook_remove(&linker.hook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  }
  pw_core_disconnect(core);
  pw_thread_loop_unlock(loop);
  pw_thread_loop_stop(loop);
  pw_context_destroy(context);
  pw_thread_loop_destroy(loop);
  pw_deinit();

  int status = 0;
  if (session) {
    session->stopWriting();
    try {
      auto summary = session->finalize();
      std::fprintf(stderr, "%lld frames written\n", static_cast<long long>(summary.frames));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "finishing the WAV failed: %s\n", e.what());
      status = 1;
    }
  } else {
    std::fprintf(stderr, "sums %g %g\n", sums[0].load(), sums[1].load());
  }
  std::fprintf(stderr, "buffers: microphone %llu, system audio %llu\n",
               static_cast<unsigned long long>(micCapture.buffers),
               static_cast<unsigned long long>(systemCapture.buffers));
  return status;
}
