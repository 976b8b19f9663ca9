#include "vdec_codec.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "libav.h"

namespace mediasdk::vdec {
namespace {

#if defined(PAYLOAD_THREAD_SANITIZER)
// libavcodec's frame threads hand pictures over through atomics of the uninstrumented library,
// which ThreadSanitizer cannot see: sanitizer builds decode on the group's worker alone (as they
// run OpenCV serially), so every race reported is one of ours.
constexpr int kDecodeThreads = 1;
#else
constexpr int kDecodeThreads = 2;
#endif

}  // namespace

StreamDecoder::~StreamDecoder() {
  sws_freeContext(sws_);
  av_frame_free(&frame_);
  av_packet_free(&pkt_);
  av_parser_close(parser_);
  avcodec_free_context(&ctx_);
}

bool StreamDecoder::Open(AX_PAYLOAD_TYPE_E type, std::string* err) {
  QuietLibav();
  const AVCodecID id = type == PT_H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
  const AVCodec* codec = avcodec_find_decoder(id);
  if (codec == nullptr) return *err = "no decoder", false;
  ctx_ = avcodec_alloc_context3(codec);
  parser_ = av_parser_init(id);
  pkt_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (ctx_ == nullptr || parser_ == nullptr || pkt_ == nullptr || frame_ == nullptr)
    return *err = "out of memory", false;
  ctx_->thread_count = kDecodeThreads;
  if (int e = avcodec_open2(ctx_, codec, nullptr); e < 0) return *err = AvError(e), false;
  return true;
}

bool StreamDecoder::Feed(const PaddedBytes& bytes, uint64_t pts, bool end, const Sink& sink, std::string* err) {
  const int64_t stamp = static_cast<int64_t>(pts);
  const uint8_t* data = bytes.data();
  size_t size = bytes.size();
  while (size > 0) {
    uint8_t* out = nullptr;
    int outSize = 0;
    const int used = av_parser_parse2(parser_, ctx_, &out, &outSize, data, static_cast<int>(size), stamp, stamp, 0);
    if (used < 0) return *err = AvError(used), false;
    data += used;
    size -= static_cast<size_t>(used);
    if (outSize > 0) {
      pkt_->data = out;
      pkt_->size = outSize;
      pkt_->pts = parser_->pts;
      if (!Decode(pkt_, sink, err)) return false;
    }
  }
  if (!end) return true;
  // What the parser holds is a whole access unit now: no more of it will come.
  uint8_t* out = nullptr;
  int outSize = 0;
  av_parser_parse2(parser_, ctx_, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (outSize > 0) {
    pkt_->data = out;
    pkt_->size = outSize;
    pkt_->pts = parser_->pts;
    if (!Decode(pkt_, sink, err)) return false;
  }
  const bool drained = Decode(nullptr, sink, err);
  avcodec_flush_buffers(ctx_);
  return drained;
}

bool StreamDecoder::Decode(const AVPacket* pkt, const Sink& sink, std::string* err) {
  // A broken access unit is the stream's fault, not the decoder's: it is skipped.
  const int sent = avcodec_send_packet(ctx_, pkt);
  if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR_EOF) return *err = AvError(sent), false;
  for (;;) {
    const int e = avcodec_receive_frame(ctx_, frame_);
    if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return true;
    if (e < 0) return *err = AvError(e), false;
    const int w = frame_->width & ~1, h = frame_->height & ~1;
    const uint64_t pts = frame_->pts == AV_NOPTS_VALUE ? 0 : static_cast<uint64_t>(frame_->pts);
    const bool more = w > 0 && h > 0 ? sink(w, h, pts, [&](const Picture& nv12) { Write(frame_, nv12); }) : true;
    av_frame_unref(frame_);
    if (!more) return true;
  }
}

void StreamDecoder::Write(const AVFrame* f, const Picture& nv12) {
  const int w = nv12.width, h = nv12.height;
  if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) {
    // The common case packed by hand: exactly the samples, as ffmpeg's own NV12 output has them.
    for (int y = 0; y < h; ++y) std::memcpy(nv12.data[0] + y * nv12.step[0], f->data[0] + y * f->linesize[0], w);
    for (int y = 0; y < h / 2; ++y) {
      const uint8_t* u = f->data[1] + y * f->linesize[1];
      const uint8_t* v = f->data[2] + y * f->linesize[2];
      uint8_t* uv = nv12.data[1] + y * nv12.step[1];
      for (int x = 0; x < w / 2; ++x) {
        uv[2 * x] = u[x];
        uv[2 * x + 1] = v[x];
      }
    }
    return;
  }
  sws_ = sws_getCachedContext(sws_, w, h, static_cast<AVPixelFormat>(f->format), w, h, AV_PIX_FMT_NV12, SWS_BILINEAR,
                              nullptr, nullptr, nullptr);
  if (sws_ == nullptr) return;
  uint8_t* dst[4] = {nv12.data[0], nv12.data[1], nullptr, nullptr};
  const int dstStride[4] = {static_cast<int>(nv12.step[0]), static_cast<int>(nv12.step[1]), 0, 0};
  sws_scale(sws_, f->data, f->linesize, 0, h, dst, dstStride);
}

}  // namespace mediasdk::vdec
