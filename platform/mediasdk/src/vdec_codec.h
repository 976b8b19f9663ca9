// The H.264 and H.265 decoder behind a group: libavcodec's parser finds where each access unit
// ends in bytes that come in pieces of any size (one NAL unit at a time, with no end flags),
// and the decoder turns the access units into pictures. Used from the group's worker only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ax_payload_type.h"
#include "libav.h"
#include "picture.h"

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace mediasdk::vdec {

class StreamDecoder {
 public:
  // Receives each picture: its size, and a function that writes it as NV12 into a picture of
  // that size. Answers false to stop the decoding (the group is going).
  using Sink =
      std::function<bool(int width, int height, uint64_t pts, const std::function<void(const Picture& nv12)>& write)>;

  ~StreamDecoder();
  bool Open(AX_PAYLOAD_TYPE_E type, std::string* err);
  // Feeds bytes; pictures that become complete go to the sink. `end` drains the pictures held
  // back, after which the stream may start again.
  bool Feed(const PaddedBytes& bytes, uint64_t pts, bool end, const Sink& sink, std::string* err);

 private:
  bool Decode(const AVPacket* pkt, const Sink& sink, std::string* err);
  void Write(const AVFrame* f, const Picture& nv12);

  AVCodecContext* ctx_ = nullptr;
  AVCodecParserContext* parser_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* sws_ = nullptr;
};

}  // namespace mediasdk::vdec
