// H.264 (libx264) and AAC (FFmpeg's own encoder) into a fragmented MP4 (libavformat), encoded
// on a thread of the encoder's own behind a small bounded queue.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "base/diagnostics.h"
#include "base/write_all.h"
#include "platform/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace qh {
namespace {

// The video track's clock: 90 kHz, the usual MPEG one. Sample durations in a fragment are 32-bit,
// which at 90 kHz allows gaps of 13 hours, where nanoseconds would allow 4 s.
constexpr int kVideoTimescale = 90'000;
// The preset: fast enough for 1080p at 30 frames a second on two cores beside the capture.
constexpr const char* kPreset = "veryfast";
// Pictures waiting for the encoder. Each holds a capture buffer, so the queue stays short.
constexpr size_t kMaxQueuedPictures = 8;
// Audio waiting for the encoder, in seconds (the MP4 writer keeps the rest pending).
constexpr int64_t kMaxQueuedAudioSeconds = 2;
// A key frame at most this far from the previous one.
constexpr int64_t kKeyFrameTicks = int64_t{2} * kVideoTimescale;
// The AAC encoder takes frames of this many samples.
constexpr int kAacFrame = 1024;

// Nanoseconds to ticks of the video clock, truncated (9 ticks per 100,000 ns).
int64_t nanosToTicks(uint64_t nanos) {
  static_assert(kVideoTimescale == 90'000);
  return static_cast<int64_t>(nanos / 100'000 * 9 + nanos % 100'000 * 9 / 100'000);
}

std::string averrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

EncoderError avError(const char* what, int code) {
  return {std::string(what) + ": " + averrorText(code), code};
}

struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
// A descriptor the MP4 writer opened and holds, and the muxer's bytes not yet written to it.
// The muxer hands a fragment over in pieces of its buffer's size; they are gathered and written
// with one call when the fragment is complete, so that a crash between two pieces cannot leave
// a fragment cut short in the file.
struct FileOutput {
  int fd = -1;
  std::vector<uint8_t> pending;
};

// Writes what is gathered; 0 or a negative AVERROR. A fragment goes out behind a `free` box
// header over all of it, and only once it is in the file does its own header (8 bytes, one
// write) make it a fragment: a crash or a full disk in the middle of a large write leaves a
// free box cut short, which readers pass over, never a fragment cut short.
int commit(FileOutput& out) {
  std::vector<uint8_t>& bytes = out.pending;
  if (bytes.empty()) return 0;
  const bool fragment = bytes.size() > 8 && bytes.size() <= UINT32_MAX &&
                        std::memcmp(bytes.data() + 4, "moof", 4) == 0;
  off_t at = -1;
  uint8_t header[8];
  if (fragment) {
    at = ::lseek(out.fd, 0, SEEK_CUR);
    if (at < 0) return AVERROR(errno);
    std::memcpy(header, bytes.data(), 8);
    const auto total = static_cast<uint32_t>(bytes.size());
    const uint8_t placeholder[8] = {static_cast<uint8_t>(total >> 24),
                                    static_cast<uint8_t>(total >> 16),
                                    static_cast<uint8_t>(total >> 8),
                                    static_cast<uint8_t>(total),
                                    'f',
                                    'r',
                                    'e',
                                    'e'};
    std::memcpy(bytes.data(), placeholder, 8);
  }
  int error = writeAll(out.fd, bytes.data(), bytes.size()) ? 0 : AVERROR(errno);
  if (error == 0 && fragment &&
      !writeAllAt(out.fd, header, sizeof header, static_cast<uint64_t>(at)))
    error = AVERROR(errno);
  bytes.clear();
  return error;
}

int gather(void* opaque, uint8_t* data, int size) {
  auto& out = *static_cast<FileOutput*>(opaque);
  // A fragment is a fraction of a second of video; one beyond this goes out as it comes.
  constexpr size_t kMostGathered = 64 << 20;
  out.pending.insert(out.pending.end(), data, data + size);
  if (out.pending.size() > kMostGathered) {
    const int error = commit(out);
    if (error < 0) return error;
  }
  return size;
}

int64_t seekFd(void* opaque, int64_t offset, int whence) {
  auto& out = *static_cast<FileOutput*>(opaque);
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(out.fd, &st) != 0) return AVERROR(errno);
    return static_cast<int64_t>(st.st_size) + static_cast<int64_t>(out.pending.size());
  }
  if (const int error = commit(out); error < 0) return error;
  const off_t at = ::lseek(out.fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// Writes out what the muxer buffered; 0 or a negative AVERROR.
int flushOutput(AVFormatContext* f) {
  if (!f->pb) return 0;
  avio_flush(f->pb);
  if (f->pb->error < 0) return f->pb->error;
  if (!(f->flags & AVFMT_FLAG_CUSTOM_IO)) return 0;
  return commit(*static_cast<FileOutput*>(f->pb->opaque));
}

// Flushes what the muxer buffered and lets go of its output: a file it opened is closed, a
// descriptor it was given stays with its owner. A negative AVERROR when the flush failed.
int closeOutput(AVFormatContext* f) {
  if (!f->pb) return 0;
  if (!(f->flags & AVFMT_FLAG_CUSTOM_IO)) return avio_closep(&f->pb);
  const int error = flushOutput(f);
  av_freep(&f->pb->buffer);
  avio_context_free(&f->pb);
  return error;
}

// Closes the output (flushing what the muxer buffered) and frees the muxer.
struct FormatContextDeleter {
  void operator()(AVFormatContext* f) const {
    // A failure here leaves a file shorter by at most the unflushed part, which the status of
    // the encoder already reports or cannot help.
    (void)closeOutput(f);
    avformat_free_context(f);
  }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using FormatContext = std::unique_ptr<AVFormatContext, FormatContextDeleter>;

// A failure on the encoder's thread; ends the writing.
struct Failure {
  EncoderError error;
};

void check(int result, const char* what) {
  if (result < 0) throw Failure{avError(what, result)};
}

struct Options {
  AVDictionary* dict = nullptr;
  ~Options() { av_dict_free(&dict); }
  void set(const char* key, const std::string& value) {
    // Setting a key only fails when out of memory; the codec then runs on its defaults and
    // the settings check below catches a codec that cannot.
    (void)av_dict_set(&dict, key, value.c_str(), 0);
  }
};

void freeStorage(void* opaque, uint8_t* /*data*/) {
  delete static_cast<std::shared_ptr<const void>*>(opaque);
}

class FFmpegVideoEncoder final : public VideoEncoder {
 public:
  explicit FFmpegVideoEncoder(const VideoEncoderSettings& settings) : settings_(settings) {
    using Stage = VideoEncoderSetupError::Stage;
    AVFormatContext* format = nullptr;
    int r = avformat_alloc_output_context2(&format, nullptr, "mp4", settings.mp4Path.c_str());
    if (r < 0 || !format) {
      throw VideoEncoderSetupError{Stage::open, avError("avformat_alloc_output_context2", r)};
    }
    format_.reset(format);
    if (settings.fd >= 0) {
      constexpr int kBufferSize = 64 << 10;
      auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
      format_->pb =
          buffer ? avio_alloc_context(buffer, kBufferSize, 1, &output_, nullptr, gather, seekFd)
                 : nullptr;
      if (!format_->pb) {
        av_free(buffer);
        throw VideoEncoderSetupError{Stage::open, {"avio_alloc_context", AVERROR(ENOMEM)}};
      }
      format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    } else {
      r = avio_open(&format_->pb, settings.mp4Path.c_str(), AVIO_FLAG_WRITE);
      if (r < 0) throw VideoEncoderSetupError{Stage::open, avError("avio_open", r)};
    }

    openVideo();
    openAudio();

    AVStream* video = avformat_new_stream(format_.get(), nullptr);
    AVStream* audio = video ? avformat_new_stream(format_.get(), nullptr) : nullptr;
    if (!video || !audio || avcodec_parameters_from_context(video->codecpar, video_.get()) < 0 ||
        avcodec_parameters_from_context(audio->codecpar, audio_.get()) < 0) {
      throw VideoEncoderSetupError{Stage::tracks, {"avformat_new_stream", AVERROR(ENOMEM)}};
    }
    video->time_base = video_->time_base;
    audio->time_base = audio_->time_base;
    videoStream_ = video;
    audioStream_ = audio;

    // Fragments cut by the encoder on the pictures' times (see writeHeldVideo), each flushed to
    // the file as it is cut, and the movie header written with the first fragment (so that it
    // can carry the audio's edit list).
    Options muxer;
    muxer.set("movflags", "frag_custom+delay_moov+default_base_moof");
    fragmentTicks_ =
        static_cast<int64_t>(std::clamp(settings.fragmentSeconds, 0.1, 3600.0) * kVideoTimescale);
    format_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    r = avformat_write_header(format_.get(), &muxer.dict);
    if (r < 0) throw VideoEncoderSetupError{Stage::start, avError("avformat_write_header", r)};

    packet_.reset(av_packet_alloc());
    heldVideo_.reset(av_packet_alloc());
    audioFrame_.reset(av_frame_alloc());
    if (!packet_ || !heldVideo_ || !audioFrame_) {
      throw VideoEncoderSetupError{Stage::start, {"av_packet_alloc", AVERROR(ENOMEM)}};
    }
    audioBuffer_.reserve(kAacFrame);
    worker_ = std::thread([this] { run(); });
  }

  ~FFmpegVideoEncoder() override { stopWorker(); }

  Status status() const override {
    std::lock_guard lock(mutex_);
    return status_;
  }

  std::optional<EncoderError> error() const override {
    std::lock_guard lock(mutex_);
    return error_;
  }

  bool videoReady() const override {
    std::lock_guard lock(mutex_);
    return acceptingLocked() && queuedPictures_ < kMaxQueuedPictures;
  }

  bool appendVideo(const VideoPicture& picture, uint64_t ptsNanos) override {
    if (picture.empty() || picture.size != settings_.size) return false;
    std::lock_guard lock(mutex_);
    if (!acceptingLocked() || queuedPictures_ >= kMaxQueuedPictures) return false;
    queue_.push_back(Item{Item::Kind::video, picture, ptsNanos, {}, 0});
    ++queuedPictures_;
    wake_.notify_one();
    return true;
  }

  bool audioReady() const override {
    std::lock_guard lock(mutex_);
    return audioRoomLocked();
  }

  bool appendAudio(std::vector<float> samples, int64_t startFrame) override {
    std::lock_guard lock(mutex_);
    if (!audioRoomLocked()) return false;
    queuedAudioFrames_ += static_cast<int64_t>(samples.size());
    queue_.push_back(Item{Item::Kind::audio, {}, 0, std::move(samples), startFrame});
    wake_.notify_one();
    return true;
  }

  bool waitForAudioRoom(std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(mutex_);
    return room_.wait_until(lock, deadline, [this] {
      return audioRoomLocked() || !writingLocked();
    }) && audioRoomLocked();
  }

  void finish(uint64_t endNanos) override {
    std::lock_guard lock(mutex_);
    if (!acceptingLocked()) return;
    finishing_ = true;
    endTicks_ = nanosToTicks(endNanos);
    queue_.push_back(Item{Item::Kind::finish, {}, 0, {}, 0});
    wake_.notify_one();
  }

  bool waitFinished(std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(mutex_);
    return room_.wait_until(lock, deadline, [this] { return status_ != Status::writing; });
  }

  void cancel() override {
    stopWorker();
    std::lock_guard lock(mutex_);
    if (status_ == Status::writing) status_ = Status::cancelled;
    // Closes the file as it is: its complete fragments stay readable.
    format_.reset();
  }

 private:
  struct Item {
    enum class Kind { video, audio, finish };
    Kind kind = Kind::video;
    VideoPicture picture;
    uint64_t ptsNanos = 0;
    std::vector<float> samples;
    int64_t startFrame = 0;
  };

  void openVideo() {
    using Stage = VideoEncoderSetupError::Stage;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec)
      throw VideoEncoderSetupError{Stage::videoSettings, {"libx264", AVERROR_ENCODER_NOT_FOUND}};
    video_.reset(avcodec_alloc_context3(codec));
    if (!video_)
      throw VideoEncoderSetupError{Stage::videoSettings,
                                   {"avcodec_alloc_context3", AVERROR(ENOMEM)}};
    const int fps = static_cast<int>(std::clamp<int64_t>(settings_.fps, 1, 240));
    AVCodecContext* c = video_.get();
    c->width = static_cast<int>(settings_.size.width);
    c->height = static_cast<int>(settings_.size.height);
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = {1, kVideoTimescale};
    c->framerate = {fps, 1};
    halfFrameTicks_ = kVideoTimescale / (2 * fps);
    c->bit_rate = settings_.videoBitrate;
    c->gop_size = 2 * fps;
    c->max_b_frames = 0;
    c->profile = FF_PROFILE_H264_HIGH;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    Options options;
    options.set("preset", kPreset);
    options.set("profile", "high");
    // Pictures wait inside the encoder for about threads + look-ahead + 3 frames, and a crash
    // loses them beyond the last fragment. Few frame threads and a short look-ahead keep that
    // near a third of a second at 30 fps and half a second at 15, at no measurable loss of
    // quality (SSIM) on animated 1080p content; fewer threads also cost less CPU per frame.
    options.set("threads", fps >= 30 ? "3" : "2");
    options.set("rc-lookahead", std::to_string(std::max(fps / 6, 1)));
    options.set("x264-params", "bframes=0:open-gop=0");
    const int r = avcodec_open2(c, codec, &options.dict);
    if (r < 0) {
      diagnostic("video encoder: " + averrorText(r));
      throw VideoEncoderSetupError{Stage::videoSettings, avError("avcodec_open2", r)};
    }
  }

  void openAudio() {
    using Stage = VideoEncoderSetupError::Stage;
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec)
      throw VideoEncoderSetupError{Stage::audioSettings, {"aac", AVERROR_ENCODER_NOT_FOUND}};
    audio_.reset(avcodec_alloc_context3(codec));
    if (!audio_)
      throw VideoEncoderSetupError{Stage::audioSettings,
                                   {"avcodec_alloc_context3", AVERROR(ENOMEM)}};
    AVCodecContext* c = audio_.get();
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = static_cast<int>(settings_.audioSampleRate.hertz());
    av_channel_layout_default(&c->ch_layout, 1);
    c->bit_rate = settings_.audioBitrate;
    c->time_base = {1, c->sample_rate};
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int r = c->sample_rate > 0 ? avcodec_open2(c, codec, nullptr) : AVERROR(EINVAL);
    if (r < 0) {
      diagnostic("audio encoder: " + averrorText(r));
      throw VideoEncoderSetupError{Stage::audioSettings, avError("avcodec_open2", r)};
    }
  }

  bool writingLocked() const { return status_ == Status::writing; }
  bool acceptingLocked() const { return status_ == Status::writing && !finishing_; }
  bool audioRoomLocked() const {
    // One block is always taken into an empty queue, however long it is.
    return acceptingLocked() &&
           (queuedAudioFrames_ == 0 ||
            queuedAudioFrames_ < kMaxQueuedAudioSeconds * settings_.audioSampleRate.hertz());
  }

  void stopWorker() {
    {
      std::lock_guard lock(mutex_);
      abort_ = true;
      wake_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }

  // The encoder's thread: takes the queue in order until finished, failed or stopped.
  void run() {
    while (true) {
      Item item;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return abort_ || !queue_.empty(); });
        if (abort_) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        switch (item.kind) {
          case Item::Kind::video:
            encodePicture(item.picture, item.ptsNanos);
            break;
          case Item::Kind::audio:
            encodeAudio(item.samples, item.startFrame);
            break;
          case Item::Kind::finish:
            complete();
            break;
        }
      } catch (const Failure& failure) {
        std::lock_guard lock(mutex_);
        status_ = Status::failed;
        error_ = failure.error;
        queue_.clear();
        room_.notify_all();
        return;
      }
      std::lock_guard lock(mutex_);
      if (item.kind == Item::Kind::video) --queuedPictures_;
      if (item.kind == Item::Kind::audio)
        queuedAudioFrames_ -= static_cast<int64_t>(item.samples.size());
      if (item.kind == Item::Kind::finish) {
        status_ = Status::completed;
        room_.notify_all();
        return;
      }
      room_.notify_all();
    }
  }

  void encodePicture(const VideoPicture& picture, uint64_t ptsNanos) {
    int64_t ticks = nanosToTicks(ptsNanos);
    // Distinct nanoseconds can meet on one tick; the later picture moves on by one.
    if (lastTicks_ && ticks <= *lastTicks_) ticks = *lastTicks_ + 1;
    // Pictures that stop changing come once a second instead of at the frame rate, so the gap
    // before a picture can outrun the key-frame interval however the last gap predicted it: the
    // previous picture is then shown again as a key frame where the interval ends. A picture
    // that comes within half a frame of that time is itself the key frame, shown there, so that
    // two pictures never stand a tick apart.
    // A gap longer than two intervals (pictures held up) gets a repeat at the end of each.
    while (lastKeyTicks_ && lastTicks_ && !lastPicture_.empty()) {
      const int64_t due = *lastKeyTicks_ + kKeyFrameTicks;
      if (ticks <= due || due <= *lastTicks_) break;
      if (ticks - due <= halfFrameTicks_) {
        ticks = due;
        break;
      }
      const VideoPicture previous = lastPicture_;
      encodeAt(previous, due);
    }
    encodeAt(picture, ticks);
  }

  void encodeAt(const VideoPicture& picture, int64_t ticks) {
    Frame frame(av_frame_alloc());
    if (!frame) throw Failure{{"av_frame_alloc", AVERROR(ENOMEM)}};
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = static_cast<int>(picture.size.width);
    frame->height = static_cast<int>(picture.size.height);
    for (size_t i = 0; i < 3; ++i) {
      frame->data[i] = const_cast<uint8_t*>(picture.planes[i]);
      frame->linesize[i] = picture.strides[i];
    }
    // The frame refers to the picture's planes; the encoder's reference keeps them alive.
    auto* holder = new std::shared_ptr<const void>(picture.storage);
    frame->buf[0] = av_buffer_create(const_cast<uint8_t*>(picture.planes[0]),
                                     static_cast<size_t>(picture.strides[0]) * frame->height,
                                     freeStorage, holder, AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0]) {
      delete holder;
      throw Failure{{"av_buffer_create", AVERROR(ENOMEM)}};
    }
    frame->pts = ticks;
    frame->color_primaries = AVCOL_PRI_BT709;
    frame->color_trc = AVCOL_TRC_BT709;
    frame->colorspace = AVCOL_SPC_BT709;
    frame->color_range = AVCOL_RANGE_MPEG;
    // The encoder counts its key-frame interval in pictures; pictures come slower when the
    // content does not change, so the interval is also kept in time.
    const int64_t gap = lastTicks_ ? ticks - *lastTicks_ : 0;
    if (!lastKeyTicks_ || ticks - *lastKeyTicks_ + gap > kKeyFrameTicks) {
      frame->pict_type = AV_PICTURE_TYPE_I;
      lastKeyTicks_ = ticks;
    }
    lastTicks_ = ticks;
    lastPicture_ = picture;
    check(avcodec_send_frame(video_.get(), frame.get()), "avcodec_send_frame");
    drainVideo();
  }

  void drainVideo() {
    while (true) {
      const int r = avcodec_receive_packet(video_.get(), packet_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      check(r, "avcodec_receive_packet");
      // At the end, pictures from after it (they reached the writer late) are left out; the
      // encoder still holds the last few when it is flushed.
      if (packet_->pts >= dropFromTicks_ && heldVideo_->data) {
        av_packet_unref(packet_.get());
        continue;
      }
      if (packet_->flags & AV_PKT_FLAG_KEY) {
        lastKeyTicks_ = std::max(lastKeyTicks_.value_or(packet_->pts), packet_->pts);
      }
      // One packet is held back so that its duration can run to the next one's time.
      if (heldVideo_->data) {
        heldVideo_->duration = std::max<int64_t>(packet_->pts - heldVideo_->pts, 1);
        writeHeldVideo();
      }
      av_packet_move_ref(heldVideo_.get(), packet_.get());
    }
  }

  void writeHeldVideo() {
    // A new fragment once the pictures reached its time. Audio runs a little ahead of the
    // pictures (they wait longer in the encoder), so cutting on the pictures keeps both tracks
    // of a fragment near one stretch of time.
    cutFragmentAt(heldVideo_->pts);
    heldVideo_->stream_index = videoStream_->index;
    av_packet_rescale_ts(heldVideo_.get(), video_->time_base, videoStream_->time_base);
    check(av_write_frame(format_.get(), heldVideo_.get()), "av_write_frame");
    av_packet_unref(heldVideo_.get());
  }

  void encodeAudio(const std::vector<float>& samples, int64_t startFrame) {
    const auto count = static_cast<int64_t>(samples.size());
    int64_t skip = 0;
    if (startFrame > nextAudioFrame_) {
      // A gap on the timeline (audio given up, or a late start) becomes silence, so that what
      // follows stays in place.
      for (int64_t n = startFrame - nextAudioFrame_; n > 0; --n) pushAudioSample(0.0f);
    } else {
      skip = std::min(nextAudioFrame_ - startFrame, count);
    }
    for (int64_t i = skip; i < count; ++i) pushAudioSample(samples[static_cast<size_t>(i)]);
  }

  void pushAudioSample(float sample) {
    audioBuffer_.push_back(sample);
    ++nextAudioFrame_;
    if (audioBuffer_.size() == kAacFrame) sendAudioFrame();
  }

  void sendAudioFrame() {
    AVFrame* f = audioFrame_.get();
    av_frame_unref(f);
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = audio_->sample_rate;
    f->nb_samples = static_cast<int>(audioBuffer_.size());
    check(av_channel_layout_copy(&f->ch_layout, &audio_->ch_layout), "av_channel_layout_copy");
    check(av_frame_get_buffer(f, 0), "av_frame_get_buffer");
    std::memcpy(f->data[0], audioBuffer_.data(), audioBuffer_.size() * sizeof(float));
    f->pts = nextAudioFrame_ - static_cast<int64_t>(audioBuffer_.size());
    audioBuffer_.clear();
    check(avcodec_send_frame(audio_.get(), f), "avcodec_send_frame");
    drainAudio();
  }

  // Cuts a fragment when `ticks` (video clock) reached the next fragment's time.
  void cutFragmentAt(int64_t ticks) {
    if (ticks < nextFragmentTicks_) return;
    if (fragmentStarted_) {
      // The first flush writes only the delayed movie header; the second its fragment.
      check(av_write_frame(format_.get(), nullptr), "av_write_frame");
      if (!fragmentWritten_) {
        reserveIndexRoom();
        check(av_write_frame(format_.get(), nullptr), "av_write_frame");
      }
      check(flushOutput(format_.get()), "write");
      fragmentWritten_ = true;
    }
    fragmentStarted_ = true;
    nextFragmentTicks_ = ticks + fragmentTicks_;
  }

  // Right after the movie header: a `free` box over the room for the finished movie's index,
  // left as a hole, so that the first fragment starts on a 4 KiB boundary
  // (ISO/IEC 14496-12, 8.1.2).
  void reserveIndexRoom() {
    if (settings_.indexReserveBytes <= 0) return;
    AVIOContext* pb = format_->pb;
    const int64_t at = avio_tell(pb);
    constexpr int64_t kBlock = 4096;
    const int64_t end = (at + 8 + settings_.indexReserveBytes + kBlock - 1) / kBlock * kBlock;
    if (end - at > UINT32_MAX) throw Failure{{"index reserve", AVERROR(EINVAL)}};
    avio_wb32(pb, static_cast<unsigned>(end - at));
    avio_write(pb, reinterpret_cast<const unsigned char*>("free"), 4);
    const int64_t r = avio_seek(pb, end, SEEK_SET);
    if (r < 0) throw Failure{avError("avio_seek", static_cast<int>(r))};
  }

  void drainAudio() {
    while (true) {
      const int r = avcodec_receive_packet(audio_.get(), packet_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      check(r, "avcodec_receive_packet");
      // Audio cuts a fragment only when the pictures lag a whole fragment behind (or none
      // come), so that audio alone is not held back from the file.
      if (packet_->pts > 0) {
        const int64_t ticks = av_rescale(packet_->pts, kVideoTimescale, audio_->sample_rate);
        if (ticks >= nextFragmentTicks_ + fragmentTicks_) cutFragmentAt(ticks);
      }
      packet_->stream_index = audioStream_->index;
      av_packet_rescale_ts(packet_.get(), audio_->time_base, audioStream_->time_base);
      check(av_write_frame(format_.get(), packet_.get()), "av_write_frame");
    }
  }

  // Flushes both encoders, shows the last picture until the end time and completes the file.
  void complete() {
    if (!audioBuffer_.empty()) sendAudioFrame();
    check(avcodec_send_frame(audio_.get(), nullptr), "avcodec_send_frame");
    drainAudio();
    int64_t endTicks = 0;
    {
      std::lock_guard lock(mutex_);
      endTicks = endTicks_;
    }
    dropFromTicks_ = endTicks;
    // The last picture may stay on screen past the key-frame interval until the end: it is
    // shown again as a key frame where the interval ends, as between two pictures.
    while (lastKeyTicks_ && lastTicks_ && !lastPicture_.empty()) {
      const int64_t due = *lastKeyTicks_ + kKeyFrameTicks;
      if (endTicks <= due + halfFrameTicks_ || due <= *lastTicks_) break;
      const VideoPicture previous = lastPicture_;
      encodeAt(previous, due);
    }
    check(avcodec_send_frame(video_.get(), nullptr), "avcodec_send_frame");
    drainVideo();
    if (heldVideo_->data) {
      heldVideo_->duration = std::max<int64_t>(endTicks - heldVideo_->pts, 1);
      writeHeldVideo();
    }
    check(av_write_trailer(format_.get()), "av_write_trailer");
    check(closeOutput(format_.get()), "avio_closep");
  }

  const VideoEncoderSettings settings_;
  FileOutput output_{settings_.fd, {}};  // the muxer's opaque handle on a given descriptor
  FormatContext format_;
  CodecContext video_;
  CodecContext audio_;
  AVStream* videoStream_ = nullptr;
  AVStream* audioStream_ = nullptr;

  // The encoder's thread only.
  Packet packet_;
  Packet heldVideo_;
  Frame audioFrame_;
  std::vector<float> audioBuffer_;
  int64_t nextAudioFrame_ = 0;
  std::optional<int64_t> lastTicks_;
  VideoPicture lastPicture_;  // the last picture sent, for a key frame that falls due between two
  std::optional<int64_t> lastKeyTicks_;
  int64_t fragmentTicks_ = 0;
  int64_t halfFrameTicks_ = 0;
  int64_t dropFromTicks_ = std::numeric_limits<int64_t>::max();
  int64_t nextFragmentTicks_ = 0;
  bool fragmentStarted_ = false;
  bool fragmentWritten_ = false;

  mutable std::mutex mutex_;
  std::condition_variable wake_;          // the encoder's thread: work or abort
  mutable std::condition_variable room_;  // the owner: room in the queue, or the end
  std::deque<Item> queue_;
  size_t queuedPictures_ = 0;
  int64_t queuedAudioFrames_ = 0;
  bool finishing_ = false;
  bool abort_ = false;
  int64_t endTicks_ = 0;
  Status status_ = Status::writing;
  std::optional<EncoderError> error_;
  std::thread worker_;
};

}  // namespace

// FFmpeg's log goes to standard error in its own form; only its errors are kept, as diagnostics.
static void logCallback(void* context, int level, const char* format, va_list arguments) {
  if (level > AV_LOG_ERROR) return;
  char line[1024];
  int printPrefix = 1;
  av_log_format_line2(context, level, format, arguments, line, sizeof line, &printPrefix);
  std::string text(line);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty()) diagnostic("ffmpeg: " + text);
}

std::unique_ptr<VideoEncoder> makeVideoEncoder(const VideoEncoderSettings& settings) {
  static std::once_flag logging;
  std::call_once(logging, [] { av_log_set_callback(logCallback); });
  return std::make_unique<FFmpegVideoEncoder>(settings);
}

}  // namespace qh
