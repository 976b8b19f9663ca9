/*
 * Writes one video track to a caller's file descriptor as plain or fragmented MP4 through
 * libavformat. Bytes leave through a custom AVIO context whose callbacks write and seek on that
 * descriptor. The calls go in order: Create, AddVideoTrack, WriteSample for each access unit,
 * WriteTrailer. The file header waits for the first sample, because the parameter sets it needs
 * are taken from that key frame. Failures come back as text, and an empty string means success.
 */
#include "libs/mp4/muxer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/format.h"
#include "common/log.h"
#include "libs/mp4/parameter_sets.h"
#include "libs/videopacket/annexb.h"
#include "libs/videopacket/timeline.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace mp4 {
namespace {

constexpr int kIoBufferBytes = 64 * 1024;
constexpr uint32_t kVideoTrackId = 1;
constexpr AVRational kMillisecond = {1, 1000};
constexpr int kMaxSide = 16384;
// Fragments from an empty movie box, each with its own base offset so every fragment stands
// alone; cut at key frames.
constexpr const char* kFragmentFlags = "frag_keyframe+empty_moov+default_base_moof";

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The descriptor behind the AVIO context: the muxer's positions count from where it started.
struct Output {
  int fd = -1;
  // File offset at which the movie starts; stays 0 when the descriptor cannot seek.
  off_t base = 0;
};

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WriteBuffer = const uint8_t*;
#else
using WriteBuffer = uint8_t*;
#endif

// Repeats until the whole buffer is out, since write may take only part: of 65536 bytes, 40000 may
// go first and 25536 next. An interrupted call is tried again, and a return of 0 becomes EIO so
// that the loop cannot spin.
int WriteAll(void* opaque, WriteBuffer buf, int size) {
  const auto* out = static_cast<const Output*>(opaque);
  int done = 0;
  while (done < size) {
    const ssize_t n = write(out->fd, buf + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
    done += static_cast<int>(n);
  }
  return done;
}

int64_t Seek(void* opaque, int64_t offset, int whence) {
  const auto* out = static_cast<const Output*>(opaque);
  // A size query moves nothing; the answer leaves out the bytes before the movie's start.
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (fstat(out->fd, &st) != 0) return AVERROR(errno);
    return st.st_size - out->base;
  }
  whence &= ~AVSEEK_FORCE;
  off_t pos = -1;
  // With a base of 100, a seek to 24 goes to file offset 124 and is reported back as 24.
  if (whence == SEEK_SET)
    pos = lseek(out->fd, out->base + offset, SEEK_SET);
  else if (whence == SEEK_CUR || whence == SEEK_END)
    pos = lseek(out->fd, offset, whence);
  else
    return AVERROR(EINVAL);
  return pos < 0 ? AVERROR(errno) : pos - out->base;
}

}  // namespace

struct Muxer::Impl {
  Output output;
  Options options;
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  AVStream* stream = nullptr;
  videopacket::Codec codec = videopacket::Codec::kH264;
  bool headerWritten = false;
  bool finished = false;
  uint64_t samples = 0;
  videopacket::Timeline timeline;

  ~Impl() {
    if (io) {
      // The buffer is freed through the context, as libavformat may have replaced the one given to
      // it, and avio_context_free leaves it alone.
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (format) {
      format->pb = nullptr;
      avformat_free_context(format);
    }
  }

  std::string WriteHeader(std::span<const uint8_t> keyFrame);
};

Muxer::Muxer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// No trailer is written here: the file is finished by WriteTrailer alone.
Muxer::~Muxer() = default;

std::unique_ptr<Muxer> Muxer::Create(int fd, const Options& options, std::string* error) {
  auto fail = [&](std::string text) {
    *error = "mp4: " + text;
    return nullptr;
  };
  if (fd < 0) return fail("bad file descriptor");
  if (options.maxFragmentMs <= 0) return fail("bad fragment duration");

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->output.fd = fd;
  // Fails on a pipe or socket, which marks the output as not seekable.
  const off_t here = lseek(fd, 0, SEEK_CUR);
  const bool seekable = here >= 0;
  impl->output.base = seekable ? here : 0;
  // Plain MP4 goes back to fill in sizes written earlier, while fragments can be written straight
  // through.
  if (!options.fragmented && !seekable) return fail("plain output needs a seekable file");

  const int rc = avformat_alloc_output_context2(&impl->format, nullptr, "mp4", nullptr);
  if (rc < 0 || !impl->format) return fail("cannot make the muxer: " + AvError(rc));

  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  if (!buffer) return fail("out of memory");
  // The context keeps a pointer to `output`; it holds because Impl lives on the heap and only its
  // unique_ptr moves.
  impl->io = avio_alloc_context(buffer, kIoBufferBytes, 1, &impl->output, nullptr, WriteAll, seekable ? Seek : nullptr);
  if (!impl->io) {
    av_free(buffer);
    return fail("out of memory");
  }
  impl->format->pb = impl->io;
  impl->format->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
  error->clear();
  return std::unique_ptr<Muxer>(new Muxer(std::move(impl)));
}

uint32_t Muxer::AddVideoTrack(Codec codec, int width, int height, std::string* error) {
  Impl& m = *impl_;
  if (m.stream) {
    *error = "mp4: only one video track";
    return 0;
  }
  if (codec != Codec::kH264 && codec != Codec::kH265) {
    *error = "mp4: unknown codec";
    return 0;
  }
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    *error = common::Sprintf("mp4: bad video size %dx%d", width, height);
    return 0;
  }
  m.stream = avformat_new_stream(m.format, nullptr);
  if (!m.stream) {
    *error = "mp4: out of memory";
    return 0;
  }
  m.codec = codec;
  AVCodecParameters* par = m.stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = codec == Codec::kH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
  par->width = width;
  par->height = height;
  // A wish only: writing the header may change the time base, so WriteSample rescales to whatever
  // the stream then has.
  m.stream->time_base = kMillisecond;
  error->clear();
  return kVideoTrackId;
}

std::string Muxer::Impl::WriteHeader(std::span<const uint8_t> keyFrame) {
  std::vector<int> dropped;
  const std::vector<uint8_t> sets =
      WellFormedParameterSets(videopacket::ParameterSets(keyFrame, codec), codec, &dropped);
  for (int type : dropped) LOGF("mp4: a malformed parameter set (NAL type %d) is left out of the file's header", type);
  // Returning here has written nothing, so a later key frame that carries its sets can still start
  // the file.
  if (sets.empty()) return "mp4: the first sample must be a key frame with its parameter sets";
  AVCodecParameters* par = stream->codecpar;
  // libav wants zeroed padding behind the extradata; extradata_size leaves it out. The codec
  // parameters own the block from here on.
  par->extradata = static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return "mp4: out of memory";
  std::memcpy(par->extradata, sets.data(), sets.size());
  par->extradata_size = static_cast<int>(sets.size());

  AVDictionary* opts = nullptr;
  if (options.fragmented) {
    av_dict_set(&opts, "movflags", kFragmentFlags, 0);
    // The option counts in microseconds: 500 ms becomes 500000.
    av_dict_set_int(&opts, "frag_duration", options.maxFragmentMs * 1000, 0);
  }
  const int rc = avformat_write_header(format, &opts);
  av_dict_free(&opts);
  if (rc < 0) return "mp4: cannot write the header: " + AvError(rc);
  headerWritten = true;
  return {};
}

std::string Muxer::WriteSample(uint32_t trackId, std::span<const uint8_t> accessUnit, int64_t ptsMs, int64_t dtsMs,
                               bool keyframe) {
  Impl& m = *impl_;
  if (!m.stream) return "mp4: no track";
  if (trackId != kVideoTrackId) return common::Sprintf("mp4: unknown track %u", trackId);
  if (m.finished) return "mp4: the file is finished";
  if (accessUnit.empty()) return "mp4: empty sample";
  if (ptsMs < dtsMs) return "mp4: presentation time before decoding time";
  if (!m.headerWritten) {
    if (!keyframe) return "mp4: the first sample must be a key frame with its parameter sets";
    if (std::string err = m.WriteHeader(accessUnit); !err.empty()) return err;
  }

  // Reached after the checks, so a sample they refuse does not advance the timeline. The gap
  // between the two times is kept: for dtsMs 1000 and ptsMs 1080, a `dts` of 40 gives a
  // presentation time of 120.
  const int64_t dts = m.timeline.Next(dtsMs);
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return "mp4: out of memory";
  pkt->data = const_cast<uint8_t*>(accessUnit.data());  // not written to: the packet holds no buffer
  pkt->size = static_cast<int>(accessUnit.size());
  pkt->stream_index = m.stream->index;
  pkt->dts = av_rescale_q(dts, kMillisecond, m.stream->time_base);
  pkt->pts = av_rescale_q(dts + (ptsMs - dtsMs), kMillisecond, m.stream->time_base);
  // The sample lasts until the next one; until that comes, the last step is the best guess (the
  // last sample of a file keeps it).
  pkt->duration = av_rescale_q(std::max<int64_t>(m.timeline.IntervalMs(), 1), kMillisecond, m.stream->time_base);
  if (keyframe) pkt->flags |= AV_PKT_FLAG_KEY;
  const int rc = av_write_frame(m.format, pkt);
  av_packet_free(&pkt);
  if (rc < 0) return "mp4: write: " + AvError(rc);
  ++m.samples;
  return {};
}

std::string Muxer::WriteTrailer() {
  Impl& m = *impl_;
  if (m.finished) return "mp4: the file is finished";
  // Set before the work, so even after a failed trailer no sample or second trailer is accepted.
  m.finished = true;
  // Without a header there is nothing to close, and this counts as success.
  if (!m.headerWritten) return {};
  const int rc = av_write_trailer(m.format);
  if (rc < 0) return "mp4: trailer: " + AvError(rc);
  avio_flush(m.io);
  // avio_flush returns nothing; a failed write of the buffered bytes shows up in the context's
  // error field.
  if (m.io->error < 0) return "mp4: trailer: " + AvError(m.io->error);
  return {};
}

uint64_t Muxer::Samples() const { return impl_->samples; }

}  // namespace mp4
