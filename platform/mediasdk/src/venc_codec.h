// The encoders behind a channel: H.264 (libx264) and H.265 (libx265) through libavcodec, set
// for low latency (no B-frames, no look-ahead, one access unit out per picture in, parameter
// sets in front of every IDR picture), and JPEG and MJPEG through libjpeg-turbo. Each object is
// used from its channel's worker only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ax_payload_type.h"
#include "picture.h"

namespace mediasdk::venc {

// What an encoder is opened with, taken from the channel attribute and its rate control. Two
// equal sets make the same encoder.
struct CodecParams {
  AX_PAYLOAD_TYPE_E type = PT_H264;
  int width = 0;  // the encoded picture
  int height = 0;
  int profile = 0;  // the SDK's profile code
  int level = 0;    // level_idc; 0 leaves it to the encoder
  bool cbr = true;  // else VBR (constant quality under the bit-rate ceiling)
  int gop = 60;     // pictures from one IDR picture to the next
  int fps = 30;     // the rate the stream is timed and its bits budgeted at
  int kbps = 2048;
  int minQp = 10;
  int maxQp = 51;
  friend bool operator==(const CodecParams&, const CodecParams&) = default;
};

struct EncodedPicture {
  std::vector<uint8_t> bytes;  // Annex-B access unit, or one JFIF picture
  bool key = false;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Encodes one NV12 picture of the opened size; `idr` asks for an IDR picture. An empty
  // result with no error means the encoder kept the picture back (it should not).
  virtual bool Encode(const Picture& nv12, bool idr, EncodedPicture* out, std::string* err) = 0;
};

// An encoder for the parameters, or null with the reason.
std::unique_ptr<Encoder> OpenEncoder(const CodecParams& params, std::string* err);

// The JPEG quality an MJPEG or JPEG quantiser value (0 best, 51 worst) stands for.
int QualityOfQp(int qp);

}  // namespace mediasdk::venc
