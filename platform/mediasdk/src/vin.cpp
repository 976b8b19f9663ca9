// Video input: start-up and the image-size formula for now; capture arrives with the sensors.
#include "ax_vin_api.h"
#include "core.h"

using namespace mediasdk;

namespace {

ModuleState vinState;

// Raw lines are stored in 16-byte units holding this many pixels.
constexpr AX_U32 kRawUnitBytes = 16;
AX_U32 CeilDiv(AX_U32 a, AX_U32 b) { return (a + b - 1) / b; }

}  // namespace

extern "C" {

AX_S32 AX_VIN_Init(AX_VOID) { return vinState.Switch(__func__, true); }
AX_S32 AX_VIN_Deinit(AX_VOID) { return vinState.Switch(__func__, false); }

// All arithmetic unsigned 32-bit, as the device computes it.
AX_U32 AX_VIN_GetImgBufferSize(AX_U32 h, AX_U32 w, AX_IMG_FORMAT_E format, AX_BOOL compressed) {
  const bool c = compressed != AX_FALSE;
  switch (format) {
    case AX_FORMAT_YUV420_SEMIPLANAR:
    case AX_FORMAT_YUV420_SEMIPLANAR_VU:
      return h * w * 3 / 2 + (c ? h * 96 : 0);
    case AX_FORMAT_BAYER_RAW_8BPP:
      return h * kRawUnitBytes * CeilDiv(w, 16) + (c ? h * 32 : 0);
    case AX_FORMAT_BAYER_RAW_10BPP:
      return h * kRawUnitBytes * CeilDiv(w, 12) + (c ? h * 32 : 0);
    case AX_FORMAT_BAYER_RAW_12BPP:
      return h * kRawUnitBytes * CeilDiv(w, 10) + (c ? h * 32 : 0);
    case AX_FORMAT_BAYER_RAW_14BPP:
      return h * kRawUnitBytes * CeilDiv(w, 9) + (c ? h * 32 : 0);
    case AX_FORMAT_BAYER_RAW_16BPP:
      return h * kRawUnitBytes * CeilDiv(w, 8) + (h * w) / 64 + (c ? (h / 8) * 32 + h * 32 : 0);
    default:
      return h * w * 2;
  }
}

}  // extern "C"
