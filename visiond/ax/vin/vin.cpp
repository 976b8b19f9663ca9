/*
 * Forwards capture calls to the matching AX_VIN functions, narrowing int arguments to the SDK's
 * widths and turning any status but AX_SUCCESS into an ax::Error. Settings go from a sensor
 * attribute struct through an ...Of converter into a zeroed SDK record that lives on the stack for
 * the length of the call. Frames go the other way: a getter blocks until the SDK fills a record,
 * FromBlock adds the addresses found through its block id, and the caller hands that record to the
 * matching release. No state is kept here between calls, so bringing the device, pipe and channels
 * up in order is left to the caller.
 */
#include "visiond/ax/vin/vin.h"

#include "ax_sys_api.h"
#include "common/align.h"

namespace vin {
namespace {

// Bounds the index into the SDK's tPool array in SetPoolAttr.
constexpr int kMaxPools = AX_VIN_MAX_POOL_NUM;
// Passed as the timeout of the frame getters and of SendYuvFrame, so those calls hold their thread
// until the SDK answers.
constexpr AX_S32 kWaitForever = -1;

// Keeps the low eight bits without a check: 256 becomes 0 and -1 becomes 255. Callers must pass
// numbers from 0 to 255.
AX_U8 Byte(int v) { return static_cast<AX_U8>(v); }
AX_U32 U32(int v) { return static_cast<AX_U32>(v); }
AX_BOOL Bool(bool v) { return v ? AX_TRUE : AX_FALSE; }

// The empty error tests as false, which is what lets callers write `if (ax::Error err =
// Vin(...))`. A failing status is kept in the text, so 0x80110012 reads "VIN 0x80110012".
ax::Error Vin(AX_S32 status) {
  if (status == AX_SUCCESS) return {};
  return ax::Error::Sdk("VIN", status);
}

// A frame's addresses from its block; with `size`, its byte count from its stride and height.
void FromBlock(AX_IMG_INFO_T& img, bool size) {
  // A reference into img, so the writes below land in the caller's record.
  AX_VIDEO_FRAME_T& f = img.tFrameInfo.stVFrame;
  // Both lookups start from the block id, so the getter must have filled the record first. Plane 0
  // alone is set; the other planes' addresses stay as the SDK left them.
  f.u64VirAddr[0] = reinterpret_cast<uintptr_t>(AX_POOL_GetBlockVirAddr(f.u32BlkId[0]));
  f.u64PhyAddr[0] = AX_POOL_Handle2PhysAddr(f.u32BlkId[0]);
  // Uses the frame's own stride and format, not its visible width: a 1920 x 1080 semi-planar
  // YUV420 frame with stride 1920 gives 1920 * 1080 * 3 / 2 = 3110400 bytes.
  if (size) f.u32FrameSize = AX_VIN_GetImgBufferSize(f.u32Height, f.u32PicStride[0], f.enImgFormat, AX_FALSE);
}

// A raw frame from one of the SDK's raw getters, its addresses taken from its block.
template <class Get>
ax::Result<AX_IMG_INFO_T> RawFrame(Get get) {
  AX_IMG_INFO_T img{};
  // A failed get returns before the block lookup, since img then holds no frame to look up and the
  // caller has none to release.
  if (ax::Error err = Vin(get(&img))) return err;
  // With false, u32FrameSize stays as the SDK reported it.
  FromBlock(img, false);
  return img;
}

}  // namespace

AX_SNS_ATTR_T SnsAttrOf(const sensor::SnsAttr& a) {
  // Zeroed first, so a field of the SDK record that is not assigned below goes out as zero.
  AX_SNS_ATTR_T s{};
  s.nWidth = static_cast<AX_U32>(a.Width);
  s.nHeight = static_cast<AX_U32>(a.Height);
  s.nFrameRate = static_cast<AX_U32>(a.Framerate);
  s.eSnsMode = a.SnsMode;
  s.eRawType = a.RawType;
  s.eSnsHcgLcg = a.SnsHcgLcg;
  s.eBayerPattern = a.BayerPattern;
  s.bTestPatternEnable = Bool(a.TestPatternEnable);
  s.eMasterSlaveSel = a.MasterSlaveSel;
  s.eWithinBeyondfscSel = a.WithinBeyondfscSel;
  return s;
}

AX_DEV_ATTR_T DevAttrOf(const sensor::DevAttr& a) {
  AX_DEV_ATTR_T d{};  // the interface block between the output mode and the non-image fields stays zero
  d.eDevWorkMode = static_cast<AX_U32>(a.DevWorkMode);
  d.bImgDataEnable = Bool(a.ImgDataEnable);
  d.eSnsType = static_cast<AX_U32>(a.SnsType);
  d.eSnsMode = a.SnsMode;
  d.eSnsGainMode = static_cast<AX_U32>(a.SnsGainMode);
  d.eBayerPattern = a.BayerPattern;
  // The number is passed through unchanged, so the sensor's pixel format values must equal the
  // SDK's.
  d.ePixelFmt = static_cast<AX_IMG_FORMAT_E>(a.PixelFmt);
  d.tDevImgRgn = AX_WIN_AREA_T{static_cast<AX_U32>(a.DevImgRgn.StartX), static_cast<AX_U32>(a.DevImgRgn.StartY),
                               static_cast<AX_U32>(a.DevImgRgn.Width), static_cast<AX_U32>(a.DevImgRgn.Height)};
  d.bHMirror = Bool(a.HMirror);
  d.bDolSplit = Bool(a.DolSplit);
  d.eSkipFrame = static_cast<AX_U32>(a.SkipFrame);
  d.eSnsOutputMode = static_cast<AX_U32>(a.SnsOutputMode);
  d.bNonImgEnable = Bool(a.NonImgEnable);
  d.nNonImgWidth = static_cast<AX_U32>(a.NonImgWidth);
  d.nNonImgHeight = static_cast<AX_U32>(a.NonImgHeight);
  d.eNonPixelFmt = static_cast<AX_IMG_FORMAT_E>(a.NonPixelFmt);
  d.nNonImgDT = Byte(a.NonImgDT);
  d.nNonImgVC = Byte(a.NonImgVC);
  d.bIspBypass = Bool(a.IspBypass);
  return d;
}

AX_PIPE_ATTR_T PipeAttrOf(const sensor::PipeAttr& a) {
  AX_PIPE_ATTR_T p{};
  p.nWidth = static_cast<AX_U32>(a.Width);
  p.nHeight = static_cast<AX_U32>(a.Height);
  // The stride is derived from the width, not read from the sensor attributes: 1000 gives 1024,
  // while 3840 is already aligned and stays 3840.
  p.nWidthStride = common::LineStride(U32(a.Width));
  p.eBayerPattern = a.BayerPattern;
  p.ePixelFmt = static_cast<AX_IMG_FORMAT_E>(a.PixelFmt);
  p.eSnsMode = a.SnsMode;
  p.eCombMode = static_cast<AX_U32>(a.FusionMode);
  p.ePipeDataSrc = static_cast<AX_U32>(a.PipeDataSrc);
  p.eDataFlowType = static_cast<AX_U32>(a.DataFlowType);
  p.eDevSource = static_cast<AX_U32>(a.DevSource);
  p.ePreOutput = static_cast<AX_U32>(a.PreOutput);
  p.nCompCtrl = a.CompCtrl.Key;
  // Both rates are narrowed to a signed byte, so they must lie between -128 and 127.
  p.nSrcFrameRate = static_cast<AX_S8>(a.FrameRateCtrl.SrcFrameRate);
  p.nDstFrameRate = static_cast<AX_S8>(a.FrameRateCtrl.DstFrameRate);
  p.ePipeWorkMode = static_cast<AX_U32>(a.PipeWorkMode);
  return p;
}

AX_VIN_CHN_ATTR_T ChnAttrOf(const sensor::ChnsAttr& a) {
  AX_VIN_CHN_ATTR_T c{};
  // The index is the channel number on both sides. Disabled channels are converted too, with their
  // size and stride, so the record is complete whichever channels are on.
  for (size_t i = 0; i < a.size(); ++i) {
    // The values are matched by position, so their order must follow the SDK struct's fields:
    // enable, width, height, stride, format, depth, compression.
    c.tChn[i] = AX_VIN_CHN_PARAM_T{Bool(a[i].Enable),
                                   static_cast<AX_U32>(a[i].Width),
                                   static_cast<AX_U32>(a[i].Height),
                                   common::LineStride(U32(a[i].Width)),
                                   static_cast<AX_IMG_FORMAT_E>(a[i].ImgFormat),
                                   static_cast<AX_U32>(a[i].Depth),
                                   static_cast<AX_U32>(a[i].CompressMode)};
  }
  return c;
}

ax::Error Init() { return Vin(AX_VIN_Init()); }
ax::Error Create(int pipe) { return Vin(AX_VIN_Create(Byte(pipe))); }
ax::Error Destory(int pipe) { return Vin(AX_VIN_Destory(Byte(pipe))); }

ax::Error RegisterSensor(int pipe, void* snsFuncs) {
  // The cast hides the type from the compiler: snsFuncs must point to an
  // AX_SENSOR_REGISTER_FUNC_T.
  return Vin(AX_VIN_RegisterSensor(Byte(pipe), static_cast<const AX_SENSOR_REGISTER_FUNC_T*>(snsFuncs)));
}

ax::Error UnRegisterSensor(int pipe) { return Vin(AX_VIN_UnRegisterSensor(Byte(pipe))); }

ax::Error SetRunMode(int pipe, int mode) {
  return Vin(AX_VIN_SetRunMode(Byte(pipe), static_cast<AX_VIN_RUN_MODE_E>(mode)));
}

ax::Error SetSnsAttr(int pipe, const sensor::SnsAttr& attr) {
  const AX_SNS_ATTR_T a = SnsAttrOf(attr);
  return Vin(AX_VIN_SetSnsAttr(Byte(pipe), &a));
}

ax::Error OpenSnsClk(int pipe, int clkIdx, AX_SNS_CLK_RATE_E rate) {
  return Vin(AX_VIN_OpenSnsClk(Byte(pipe), Byte(clkIdx), rate));
}

ax::Error CloseSnsClk(int clkIdx) { return Vin(AX_VIN_CloseSnsClk(Byte(clkIdx))); }

ax::Error SetDevAttr(int dev, const sensor::DevAttr& attr) {
  const AX_DEV_ATTR_T a = DevAttrOf(attr);
  return Vin(AX_VIN_SetDevAttr(Byte(dev), &a));
}

ax::Error SetChnAttr(int pipe, const sensor::ChnsAttr& attr) {
  const AX_VIN_CHN_ATTR_T a = ChnAttrOf(attr);
  return Vin(AX_VIN_SetChnAttr(Byte(pipe), &a));
}

ax::Error SetPipeAttr(int pipe, const sensor::PipeAttr& attr) {
  const AX_PIPE_ATTR_T a = PipeAttrOf(attr);
  return Vin(AX_VIN_SetPipeAttr(Byte(pipe), &a));
}

ax::Error SetDevBindPipe(int dev, int pipe) {
  AX_VIN_DEV_BIND_PIPE_T bind{};
  // Binds exactly one pipe; the remaining entries of the list stay zero and lie outside nNum.
  bind.nNum = 1;
  bind.nPipeId[0] = Byte(pipe);
  return Vin(AX_VIN_SetDevBindPipe(Byte(dev), &bind));
}

ax::Error SetPipeFrameSource(int pipe, int srcId, int srcType) {
  return Vin(AX_VIN_SetPipeFrameSource(Byte(pipe), static_cast<AX_U32>(srcId), static_cast<AX_U32>(srcType)));
}

ax::Error EnableDev(int dev) { return Vin(AX_VIN_EnableDev(Byte(dev))); }
ax::Error DisableDev(int dev) { return Vin(AX_VIN_DisableDev(Byte(dev))); }

ax::Error SetSnsDumpAttr(int dev, int depth) {
  // The first field is fixed at AX_TRUE, so depth is the one thing a caller can vary.
  const AX_VIN_DUMP_ATTR_T a{AX_TRUE, static_cast<AX_U32>(depth)};
  return Vin(AX_VIN_SetSnsDumpAttr(Byte(dev), &a));
}

ax::Error StreamOn(int pipe) { return Vin(AX_VIN_StreamOn(Byte(pipe))); }
ax::Error StreamOff(int pipe) { return Vin(AX_VIN_StreamOff(Byte(pipe))); }
ax::Error Start(int pipe) { return Vin(AX_VIN_Start(Byte(pipe))); }
ax::Error Stop(int pipe) { return Vin(AX_VIN_Stop(Byte(pipe))); }

ax::Error SetPoolAttr(int pipe, const std::vector<ax::PoolConfig>& pools) {
  // Must come before the copy below, which would otherwise write past the end of tPool. An empty
  // list is refused as well.
  if (pools.empty() || pools.size() > kMaxPools) {
    return ax::Errorf("SetPoolAttr: %zu pools, 1 to %d allowed", pools.size(), kMaxPools);
  }
  AX_VIN_POOL_ATTR_T a{};
  a.nNum = static_cast<AX_U32>(pools.size());
  for (size_t i = 0; i < pools.size(); ++i) {
    const ax::PoolConfig& p = pools[i];
    // Matched by position like the channel records, so a reordered field would compile and send
    // wrong values.
    a.tPool[i] = AX_VIN_POOL_ENTRY_T{static_cast<AX_U32>(p.Width),
                                     static_cast<AX_U32>(p.WidthStride),
                                     static_cast<AX_U32>(p.Height),
                                     static_cast<AX_U32>(p.BlkCnt),
                                     static_cast<AX_U32>(p.BlkSize),
                                     static_cast<AX_POOL>(p.PoolId),
                                     static_cast<AX_IMG_FORMAT_E>(p.PixelFmt)};
  }
  return Vin(AX_VIN_SetPoolAttr(Byte(pipe), &a));
}

ax::Error SetChnDayNightMode(int pipe, int chn, int mode) {
  return Vin(AX_VIN_SetChnDayNightMode(Byte(pipe), Byte(chn), static_cast<AX_VIN_DAYNIGHT_MODE_E>(mode)));
}

ax::Result<YuvFrame> GetYuvFrame(int pipe, int chn) {
  YuvFrame out;
  // The SDK writes straight into out.Frame; on failure only the error is returned and out is
  // dropped.
  if (ax::Error err = Vin(AX_VIN_GetYuvFrame(Byte(pipe), Byte(chn), &out.Frame, kWaitForever))) return err;
  FromBlock(out.Frame, true);
  // Taken from the frame itself, so the caller sees the picture's real size and not the one it
  // configured.
  out.Width = static_cast<int>(out.Frame.tFrameInfo.stVFrame.u32Width);
  out.Height = static_cast<int>(out.Frame.tFrameInfo.stVFrame.u32Height);
  return out;
}

// Takes the record from GetYuvFrame, with the same pipe and channel numbers.
ax::Error ReleaseYuvFrame(int pipe, int chn, const AX_IMG_INFO_T& frame) {
  return Vin(AX_VIN_ReleaseYuvFrame(Byte(pipe), Byte(chn), &frame));
}

ax::Error SendYuvFrame(int pipe, const AX_IMG_INFO_T& frame) {
  return Vin(AX_VIN_SendYuvFrame(Byte(pipe), &frame, kWaitForever));
}

ax::Result<AX_IMG_INFO_T> GetSnsFrame(int pipe, int hdrFrame) {
  // The lambda holds the arguments by reference, which works because RawFrame calls it before
  // returning.
  return RawFrame([&](AX_IMG_INFO_T* img) { return AX_VIN_GetSnsFrame(Byte(pipe), U32(hdrFrame), img, kWaitForever); });
}

ax::Error ReleaseSnsFrame(int pipe, int hdrFrame, const AX_IMG_INFO_T& frame) {
  return Vin(AX_VIN_ReleaseSnsFrame(Byte(pipe), U32(hdrFrame), &frame));
}

ax::Result<AX_IMG_INFO_T> GetIfeRawFrame(int pipe, int hdrFrame) {
  return RawFrame(
      [&](AX_IMG_INFO_T* img) { return AX_VIN_GetIfeRawFrame(Byte(pipe), U32(hdrFrame), img, kWaitForever); });
}

ax::Error ReleaseIfeRawFrame(int pipe, int hdrFrame, const AX_IMG_INFO_T& frame) {
  return Vin(AX_VIN_ReleaseIfeRawFrame(Byte(pipe), U32(hdrFrame), &frame));
}

// srcId and hdrFrame are neighbouring ints, so swapping them compiles. The release needs the same
// pair as the get.
ax::Result<AX_IMG_INFO_T> GetRawFrame(int pipe, int srcId, int hdrFrame) {
  return RawFrame(
      [&](AX_IMG_INFO_T* img) { return AX_VIN_GetRawFrame(Byte(pipe), U32(srcId), U32(hdrFrame), img, kWaitForever); });
}

ax::Error ReleaseRawFrame(int pipe, int srcId, int hdrFrame, const AX_IMG_INFO_T& frame) {
  return Vin(AX_VIN_ReleaseRawFrame(Byte(pipe), U32(srcId), U32(hdrFrame), &frame));
}

}  // namespace vin
