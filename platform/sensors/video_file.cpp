// A video file as a sensor's picture, decoded with libavformat and libavcodec and scaled with
// libswscale straight into the capture pipe's planes.
#include <cstdio>

#include "scene.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace sensors {
namespace {

// The shortest wait between a failure and the next attempt to open the file; until it has passed,
// Next answers false without touching the file.
constexpr auto kRetryPause = std::chrono::seconds(1);

std::string AvText(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

}  // namespace

// What the libraries hold for one opening of the file. Open fills it step by step and the
// destructor releases it, so an early return from Open leaks nothing: these free functions accept
// pointers that are still null.
struct VideoFile::Codec {
  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scaler = nullptr;
  int stream = -1;
  // From then on Decode stops reading and only empties the decoder, until a rewind clears the
  // flag.
  bool drained = false;  // end of file seen this pass

  ~Codec() {
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
  }
};

VideoFile::VideoFile(std::string path) : path_(std::move(path)) {}

VideoFile::~VideoFile() = default;

// Builds the state in a local and moves it into codec_ after the last step, so a failure never
// leaves a half-opened codec_ behind.
bool VideoFile::Open(std::string* why) {
  auto c = std::make_unique<Codec>();
  if (int err = avformat_open_input(&c->format, path_.c_str(), nullptr, nullptr); err < 0) {
    *why = AvText(err);
    return false;
  }
  if (int err = avformat_find_stream_info(c->format, nullptr); err < 0) {
    *why = AvText(err);
    return false;
  }
  const AVCodec* codec = nullptr;
  c->stream = av_find_best_stream(c->format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (c->stream < 0 || codec == nullptr) {
    *why = "no video stream";
    return false;
  }
  c->decoder = avcodec_alloc_context3(codec);
  c->packet = av_packet_alloc();
  c->frame = av_frame_alloc();
  if (c->decoder == nullptr || c->packet == nullptr || c->frame == nullptr) {
    *why = "out of memory";
    return false;
  }
  // Must come before avcodec_open2: some containers keep the codec's headers here and not in the
  // packets.
  avcodec_parameters_to_context(c->decoder, c->format->streams[c->stream]->codecpar);
  if (int err = avcodec_open2(c->decoder, codec, nullptr); err < 0) {
    *why = AvText(err);
    return false;
  }
  codec_ = std::move(c);
  return true;
}

// The next decoded frame into codec_->frame, from the start again after the end.
bool VideoFile::Decode(std::string* why, bool mayReopen) {
  Codec& c = *codec_;
  // A frame returns at once, so reaching two ends of file in one call means that a whole pass gave
  // no picture; the limit keeps such a file from looping forever.
  for (int restarts = 0; restarts < 2;) {
    const int got = avcodec_receive_frame(c.decoder, c.frame);
    if (got == 0) return true;
    if (got == AVERROR_EOF) {
      // Played through: back to the first frame (a file that cannot seek is opened anew).
      ++restarts;
      // After its end a decoder takes no more packets until it is flushed.
      avcodec_flush_buffers(c.decoder);
      c.drained = false;
      if (av_seek_frame(c.format, c.stream, 0, AVSEEK_FLAG_BACKWARD) < 0) {
        if (!mayReopen) break;
        // This destroys what `c` refers to, so `c` must not be used from here on. Passing false to
        // the second call limits it to one reopening.
        codec_.reset();
        if (!Open(why)) return false;
        return Decode(why, false);
      }
      continue;
    }
    if (got != AVERROR(EAGAIN)) {
      *why = AvText(got);
      return false;
    }
    if (c.drained) {
      avcodec_send_packet(c.decoder, nullptr);  // no more input: let the decoder empty itself
      continue;
    }
    const int read = av_read_frame(c.format, c.packet);
    if (read == AVERROR_EOF) {
      c.drained = true;
      avcodec_send_packet(c.decoder, nullptr);
      continue;
    }
    if (read < 0) {
      *why = AvText(read);
      return false;
    }
    // Packets of other streams, such as sound, are skipped, but their reference has to be released
    // as well.
    if (c.packet->stream_index == c.stream) avcodec_send_packet(c.decoder, c.packet);
    av_packet_unref(c.packet);
  }
  *why = "no frame in the file";
  return false;
}

// Drops the decoder, so the next attempt starts with a fresh Open. The message appears only on the
// first failure in a row; failing_ stays set until Next delivers a picture.
void VideoFile::Failed(const std::string& why) {
  codec_.reset();
  retryAt_ = std::chrono::steady_clock::now() + kRetryPause;
  if (!failing_) {
    std::fprintf(stderr, "sensor: video source %s: %s; the synthetic scene stands in, retrying every second\n",
                 path_.c_str(), why.c_str());
  }
  failing_ = true;
}

bool VideoFile::Next(cv::Mat& luma, cv::Mat& chroma) {
  std::string why;
  if (!codec_) {
    if (failing_ && std::chrono::steady_clock::now() < retryAt_) return false;
    if (!Open(&why)) {
      Failed(why);
      return false;
    }
  }
  if (!Decode(&why, true)) {
    Failed(why);
    return false;
  }
  Codec& c = *codec_;
  const AVFrame* f = c.frame;
  // The context is reused while sizes and format stay the same and rebuilt when they change, so a
  // stream may switch resolution midway. The picture is stretched to the size of `luma`, whatever
  // its own proportions.
  c.scaler = sws_getCachedContext(c.scaler, f->width, f->height, static_cast<AVPixelFormat>(f->format), luma.cols,
                                  luma.rows, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (c.scaler == nullptr) {
    Failed("cannot scale its frames");
    return false;
  }
  // NV12 has two planes, luma and interleaved chroma; the row steps come from the Mats, so padded
  // rows work.
  uint8_t* planes[4] = {luma.data, chroma.data, nullptr, nullptr};
  const int steps[4] = {static_cast<int>(luma.step), static_cast<int>(chroma.step), 0, 0};
  sws_scale(c.scaler, f->data, f->linesize, 0, f->height, planes, steps);
  av_frame_unref(c.frame);
  if (failing_) std::fprintf(stderr, "sensor: video source %s: playing\n", path_.c_str());
  failing_ = false;
  return true;
}

}  // namespace sensors
