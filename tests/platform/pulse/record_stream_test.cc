#include "platform/pulse/record_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/dispatch.h"
#include "capture_core/audio_buffer.h"
#include "platform/pulse/pulse_connection.h"
#include "tests/support/sound_server.h"

namespace qh {
namespace {

using namespace std::chrono_literals;

// A 16-bit stereo WAV of independent noise on both channels, full scale included.
void writeNoiseWav(const std::string& path, int seconds, uint32_t seed) {
  const uint32_t frames = 48000u * static_cast<uint32_t>(seconds);
  std::vector<int16_t> samples(2 * static_cast<std::size_t>(frames));
  for (auto& s : samples) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<int16_t>(seed >> 16);
  }
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
  auto u32 = [](std::string& h, uint32_t v) {
    for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  std::string header = "RIFF";
  u32(header, 36 + dataBytes);
  header += "WAVEfmt ";
  u32(header, 16);
  u32(header, 1 | (2u << 16));  // PCM, two channels
  u32(header, 48000);
  u32(header, 48000 * 4);
  u32(header, 4 | (16u << 16));  // block align, bits
  header += "data";
  u32(header, dataBytes);
  std::ofstream out(path, std::ios::binary);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
}

// The mono floats one stream delivered, as the recording converts them.
class Gathered {
 public:
  RecordStream::DataHandler handler() {
    return [this](const AudioBuffer& buffer) {
      const auto mono = monoSamples(buffer);
      std::lock_guard<std::mutex> lock(mutex_);
      samples_.insert(samples_.end(), mono.begin(), mono.end());
      cv_.notify_all();
    };
  }
  std::vector<float> atLeast(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return samples_.size() >= count; });
    return samples_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<float> samples_;
};

class RecordStreamTest : public test::SoundServerTest {};

// The stream of a device in its own format gives, once converted, the very floats the server's
// float32 stream of the same device gives: the recording's samples do not depend on which of
// the two it asks for. Both streams run at once, so they hear the same noise; the comparison
// is bit for bit over their common stretch.
TEST_P(RecordStreamTest, TheDevicesOwnFormatGivesTheServersFloats) {
  test::TempDir dir;
  writeNoiseWav(dir.file("mic.wav"), 30, 1);
  writeNoiseWav(dir.file("call.wav"), 30, 2);
  auto mic = server().play(dir.file("mic.wav"), "micsink");
  auto call = server().play(dir.file("call.wav"), "speakers");
  ASSERT_TRUE(server().waitForSinkInput(mic->pid(), 10s));
  ASSERT_TRUE(server().waitForSinkInput(call->pid(), 10s));
  PulseConnection::Options options;
  options.server = server().pulseServer();
  auto connection = PulseConnection::connect(options);
  SerialQueue queue("test.record");
  const RecordStream::EndHandler ignore = [](const std::string&) {};
  const auto sources = connection->sources();
  for (const char* device : {"virtmic", "speakers.monitor"}) {
    SCOPED_TRACE(device);
    auto source = std::find_if(sources.begin(), sources.end(),
                               [&](const SourceInfo& s) { return s.name == device; });
    ASSERT_NE(source, sources.end());
    // PulseAudio keeps these devices in 16 bits, PipeWire in floats.
    EXPECT_EQ(source->format, GetParam() == test::ServerKind::pulseaudio
                                  ? DeviceSampleFormat::int16
                                  : DeviceSampleFormat::float32);
    // A float device's own format is the float stream itself: nothing is converted to compare
    // (and two streams of PipeWire's pulse server may each drop a stretch under load).
    if (source->format != DeviceSampleFormat::int16) continue;
    RecordStream::Params params;
    params.device = device;
    params.rate = source->rate;
    params.channels = source->channels;
    Gathered own, floats;
    params.format = SampleFormat::int16;
    auto ownStream = RecordStream::open(connection, params, queue, own.handler(), ignore);
    params.format = SampleFormat::float32;
    auto floatStream = RecordStream::open(connection, params, queue, floats.handler(), ignore);
    const std::size_t second = source->rate;
    const auto a = own.atLeast(2 * second);
    const auto b = floats.atLeast(2 * second);
    ownStream.reset();
    floatStream.reset();
    ASSERT_GE(a.size(), 2 * second);
    ASSERT_GE(b.size(), 2 * second);
    // Where the own-format stream's samples from its half second on begin in the other.
    const std::size_t key = second / 2;
    const std::size_t span = 256;
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i + span <= b.size() && !at; ++i)
      if (std::memcmp(&b[i], &a[key], span * sizeof(float)) == 0) at = i;
    ASSERT_TRUE(at) << "the two streams share no stretch of noise";
    const std::size_t from = *at >= key ? 0 : key - *at;
    const std::size_t offset = *at + from - key;  // b[offset + j] pairs with a[from + j]
    const std::size_t common = std::min(a.size() - from, b.size() - offset);
    EXPECT_GE(common, second);
    EXPECT_EQ(std::memcmp(&a[from], &b[offset], common * sizeof(float)), 0);
  }
}

QH_SOUND_SERVER_TESTS(RecordStreamTest);

}  // namespace
}  // namespace qh
