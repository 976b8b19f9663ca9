#include "venc_codec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "jpeg_codec.h"
#include "libav.h"

namespace mediasdk::venc {
namespace {

// x264 and x265 at their fastest settings: a PC must encode the payload's 4K stream live.
constexpr const char* kPreset = "ultrafast";
constexpr int kMaxSliceThreads = 4;  // x264's slices per picture: at most 4 NAL units of them
constexpr int kJpegQuality = 90;     // photos are not rate-controlled
constexpr double kVbvSecondsCbr = 1.0;
constexpr double kVbvSecondsVbr = 2.0;

#if defined(PAYLOAD_THREAD_SANITIZER)
// x265's thread pool hands rows and jobs over through atomics of the uninstrumented library,
// which ThreadSanitizer cannot see: sanitizer builds encode H.265 on the channel's worker alone
// (as they run OpenCV serially), so every race reported is one of ours. x264's slice threads
// meet on pthread primitives the sanitizer does see.
constexpr const char* kX265Threads = ":pools=none";
#else
constexpr const char* kX265Threads = "";
#endif

int H264Profile(int sdkProfile) {
  switch (sdkProfile) {
    case 9:
      return FF_PROFILE_H264_BASELINE;
    case 10:
      return FF_PROFILE_H264_MAIN;
    default:
      return FF_PROFILE_H264_HIGH;
  }
}

class AvEncoder final : public Encoder {
 public:
  ~AvEncoder() override {
    av_packet_free(&pkt_);
    av_frame_free(&lent_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }

  bool Open(const CodecParams& p, std::string* err) {
    QuietLibav();
    const bool h264 = p.type == PT_H264;
    const AVCodec* codec = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
    if (codec == nullptr) return *err = h264 ? "libx264 missing" : "libx265 missing", false;
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    lent_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    if (ctx_ == nullptr || frame_ == nullptr || lent_ == nullptr || pkt_ == nullptr) {
      return *err = "out of memory", false;
    }

    ctx_->width = p.width;
    ctx_->height = p.height;
    ctx_->pix_fmt = h264 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    ctx_->time_base = AVRational{1, p.fps};
    ctx_->framerate = AVRational{p.fps, 1};
    ctx_->gop_size = p.gop;
    ctx_->keyint_min = p.gop;
    ctx_->max_b_frames = 0;
    ctx_->color_range = AVCOL_RANGE_MPEG;
    ctx_->qmin = p.minQp;
    ctx_->qmax = p.maxQp;
    const int64_t bps = int64_t{p.kbps} * 1000;
    ctx_->rc_max_rate = bps;
    ctx_->rc_buffer_size = static_cast<int>(bps * (p.cbr ? kVbvSecondsCbr : kVbvSecondsVbr));
    if (p.cbr) ctx_->bit_rate = bps;
    if (h264) {
      ctx_->profile = H264Profile(p.profile);
      if (p.level > 0) ctx_->level = p.level;
      const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxSliceThreads);
      ctx_->thread_count = threads;
      ctx_->thread_type = FF_THREAD_SLICE;
    }

    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", kPreset, 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "forced-idr", "1", 0);
    if (!p.cbr) av_dict_set(&opts, "crf", h264 ? "23" : "28", 0);
    char params[256];
    if (h264) {
      // No scene-cut IDR pictures: key pictures come every GOP and when asked for.
      av_dict_set(&opts, "x264-params", "scenecut=0:sliced-threads=1", 0);
    } else {
      std::snprintf(params, sizeof params,
                    "log-level=error:info=0:scenecut=0:open-gop=0:keyint=%d:min-keyint=%d:qpmin=%d:qpmax=%d:"
                    "frame-threads=1:rc-lookahead=0:bframes=0%s",
                    p.gop, p.gop, p.minQp, p.maxQp, kX265Threads);
      av_dict_set(&opts, "x265-params", params, 0);
    }
    const int rc = avcodec_open2(ctx_, codec, &opts);
    av_dict_free(&opts);
    if (rc < 0) return *err = "encoder did not open: " + AvError(rc), false;

    if (ctx_->pix_fmt == AV_PIX_FMT_NV12) return true;  // pictures are lent, not copied
    frame_->format = ctx_->pix_fmt;
    frame_->width = p.width;
    frame_->height = p.height;
    if (int e = av_frame_get_buffer(frame_, 0); e < 0) return *err = AvError(e), false;
    return true;
  }

  bool Encode(const Picture& nv12, bool idr, EncodedPicture* out, std::string* err) override {
    AVFrame* in = frame_;
    if (ctx_->pix_fmt == AV_PIX_FMT_NV12) {
      if (!Lend(nv12, err)) return false;
      in = lent_;
    } else {
      if (int e = av_frame_make_writable(frame_); e < 0) return *err = AvError(e), false;
      Fill(nv12);
    }
    in->pts = pts_++;
    in->pict_type = idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const int sent = avcodec_send_frame(ctx_, in);
    out->bytes.clear();
    out->key = false;
    bool fine = sent >= 0;
    if (!fine) *err = AvError(sent);
    while (fine) {
      const int e = avcodec_receive_packet(ctx_, pkt_);
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) break;
      if (e < 0) {
        *err = AvError(e);
        fine = false;
        break;
      }
      out->bytes.insert(out->bytes.end(), pkt_->data, pkt_->data + pkt_->size);
      out->key = out->key || (pkt_->flags & AV_PKT_FLAG_KEY) != 0;
      av_packet_unref(pkt_);
    }
    av_frame_unref(lent_);
    return fine;
  }

 private:
  // The caller's NV12 planes lent to the encoder in place of a copy: libx264 copies a picture
  // into its own frame within the call that takes it, and no look-ahead or B-frame keeps it
  // longer, so the planes are read only while Encode runs, while the caller holds them.
  bool Lend(const Picture& nv12, std::string* err) {
    av_frame_unref(lent_);
    lent_->format = AV_PIX_FMT_NV12;
    lent_->width = nv12.width;
    lent_->height = nv12.height;
    for (int i = 0; i < 2; ++i) {
      lent_->data[i] = nv12.data[i];
      lent_->linesize[i] = static_cast<int>(nv12.step[i]);
    }
    // A buffer reference makes the frame counted as libavcodec's own, so it is taken as it is
    // rather than copied; its release frees nothing.
    const size_t bytes = nv12.step[0] * static_cast<size_t>(nv12.height);
    lent_->buf[0] = av_buffer_create(
        nv12.data[0], bytes, [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
    if (lent_->buf[0] == nullptr) return *err = "out of memory", false;
    return true;
  }

  // The NV12 picture as the planar YUV 4:2:0 that libx265 takes.
  void Fill(const Picture& nv12) {
    const int w = nv12.width, h = nv12.height;
    for (int y = 0; y < h; ++y)
      std::memcpy(frame_->data[0] + y * frame_->linesize[0], nv12.data[0] + y * nv12.step[0], w);
    for (int y = 0; y < h / 2; ++y) {
      const uint8_t* uv = nv12.data[1] + y * nv12.step[1];
      uint8_t* u = frame_->data[1] + y * frame_->linesize[1];
      uint8_t* v = frame_->data[2] + y * frame_->linesize[2];
      for (int x = 0; x < w / 2; ++x) {
        u[x] = uv[2 * x];
        v[x] = uv[2 * x + 1];
      }
    }
  }

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;  // a copy, for the encoders that take planar pictures
  AVFrame* lent_ = nullptr;   // the caller's planes, for those that take NV12
  AVPacket* pkt_ = nullptr;
  int64_t pts_ = 0;
};

// JPEG: every picture at the fixed quality. MJPEG: the quality follows the bit rate, within
// the quantiser range, one step per picture.
class JfifEncoder final : public Encoder {
 public:
  explicit JfifEncoder(const CodecParams& p) : p_(p) {
    best_ = QualityOfQp(p.minQp);
    worst_ = std::min(best_, QualityOfQp(p.maxQp));
    quality_ = p.type == PT_JPEG ? kJpegQuality : best_;
  }

  bool Encode(const Picture& nv12, bool, EncodedPicture* out, std::string* err) override {
    if (!jpeg_.Encode(nv12, quality_, &out->bytes, err)) return false;
    out->key = true;
    if (p_.type == PT_MJPEG) Steer(out->bytes.size());
    return true;
  }

 private:
  void Steer(size_t bytes) {
    const double target = p_.kbps * 1000.0 / 8.0 / std::max(1, p_.fps);
    const double ratio = bytes / target;
    if (ratio > 1.05) {
      quality_ = std::max(worst_, quality_ - (ratio > 1.5 ? 5 : 1));
    } else if (ratio < (p_.cbr ? 0.95 : 0.8)) {
      quality_ = std::min(best_, quality_ + 1);
    }
  }

  CodecParams p_;
  JpegEncoder jpeg_;
  int best_ = 95;
  int worst_ = 10;
  int quality_ = kJpegQuality;
};

}  // namespace

int QualityOfQp(int qp) { return std::clamp(100 - std::clamp(qp, 0, 51) * 90 / 51, 1, 100); }

std::unique_ptr<Encoder> OpenEncoder(const CodecParams& params, std::string* err) {
  if (params.type == PT_JPEG || params.type == PT_MJPEG) return std::make_unique<JfifEncoder>(params);
  auto enc = std::make_unique<AvEncoder>();
  if (!enc->Open(params, err)) return nullptr;
  return enc;
}

}  // namespace mediasdk::venc
