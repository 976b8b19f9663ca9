// Package vin: the capture device, the capture pipe with its channels and frames, and the ISP
// image-quality calls for exposure, day/night and autofocus statistics. Stateless; device, pipe
// and channel numbers go to the SDK as single bytes. Every SDK failure gives "VIN 0x%X".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ax_isp_iq_api.h"
#include "ax_vin_api.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"
#include "visiond/ax/sensor/sensor.h"

namespace vin {

ax::Error Init();
ax::Error Create(int pipe);
ax::Error Destory(int pipe);
ax::Error RegisterSensor(int pipe, void* snsFuncs);  // the driver's table (sensor GetSnsFuncs)
ax::Error UnRegisterSensor(int pipe);
ax::Error SetRunMode(int pipe, int mode);  // 0 normal, 1 dummy
ax::Error SetSnsAttr(int pipe, const sensor::SnsAttr& attr);
ax::Error OpenSnsClk(int pipe, int clkIdx, AX_SNS_CLK_RATE_E rate);
ax::Error CloseSnsClk(int clkIdx);
ax::Error SetDevAttr(int dev, const sensor::DevAttr& attr);
ax::Error SetChnAttr(int pipe, const sensor::ChnsAttr& attr);
ax::Error SetPipeAttr(int pipe, const sensor::PipeAttr& attr);
ax::Error SetDevBindPipe(int dev, int pipe);
ax::Error SetPipeFrameSource(int pipe, int srcId, int srcType);
ax::Error EnableDev(int dev);
ax::Error DisableDev(int dev);
ax::Error SetSnsDumpAttr(int dev, int depth);
ax::Error StreamOn(int pipe);
ax::Error StreamOff(int pipe);
ax::Error Start(int pipe);
ax::Error Stop(int pipe);
// The pipe's private pools (1 to 6).
ax::Error SetPoolAttr(int pipe, const std::vector<ax::PoolConfig>& pools);
ax::Error SetChnDayNightMode(int pipe, int chn, int mode);  // 1 night (grey), 0 day

// Frames wait without limit; a frame taken is given back once with its release.
struct YuvFrame {
  AX_IMG_INFO_T Frame{};
  int Width = 0;
  int Height = 0;
};
// The frame's addresses are taken from its block and its size from its stride and height.
ax::Result<YuvFrame> GetYuvFrame(int pipe, int chn);
ax::Error ReleaseYuvFrame(int pipe, int chn, const AX_IMG_INFO_T& frame);
ax::Error SendYuvFrame(int pipe, const AX_IMG_INFO_T& frame);
ax::Result<AX_IMG_INFO_T> GetSnsFrame(int pipe, int hdrFrame);
ax::Error ReleaseSnsFrame(int pipe, int hdrFrame, const AX_IMG_INFO_T& frame);
ax::Result<AX_IMG_INFO_T> GetIfeRawFrame(int pipe, int hdrFrame);
ax::Error ReleaseIfeRawFrame(int pipe, int hdrFrame, const AX_IMG_INFO_T& frame);
ax::Result<AX_IMG_INFO_T> GetRawFrame(int pipe, int srcId, int hdrFrame);
ax::Error ReleaseRawFrame(int pipe, int srcId, int hdrFrame, const AX_IMG_INFO_T& frame);

// AE: the fixed-frame-rate mode of the slow shutter, and the scene's lux.
ax::Result<int> GetFixFramerateMode(int pipe);
ax::Error SetFixFramerateMode(int pipe, int mode);  // read, change the mode, write back
ax::Result<int> GetAELux(int pipe);

// AF: the sharpness averages over the zones (V, H1, H2), or every zone's three sums as 24
// bytes (little-endian unsigned 64-bit V, H1, H2) in the statistics' zone order. At most the
// 180 zones a statistics block holds are read; no zone gives zero averages and no bytes.
struct AfAverages {
  uint64_t V = 0;
  uint64_t H1 = 0;
  uint64_t H2 = 0;
};
ax::Result<AfAverages> GetAF(int pipe);
ax::Result<std::string> GetAFRaw(int pipe);
// The fixed band-pass reference filters (ten rows, row 0 used).
ax::Error SetAFIirRefList(int pipe);
// The statistics window (x, y, w, h pixels) and grid (hN x vN zones); hN or vN 0 is refused
// before anything is sent.
ax::Error SetAfStatParam(int pipe, int x, int y, int w, int h, int hN, int vN);
// The checks SetAfStatParam makes before sending, so a caller can refuse a request before it
// replaces a running set-up.
ax::Error CheckAfStatParam(int x, int y, int w, int h, int hN, int vN);

// The SDK records the calls above send or read.
AX_SNS_ATTR_T SnsAttrOf(const sensor::SnsAttr& a);
AX_DEV_ATTR_T DevAttrOf(const sensor::DevAttr& a);
AX_PIPE_ATTR_T PipeAttrOf(const sensor::PipeAttr& a);
AX_VIN_CHN_ATTR_T ChnAttrOf(const sensor::ChnsAttr& a);
AF_STAT_PARAM_T AfStatParamOf(int x, int y, int w, int h, int hN, int vN);
AF_IIR_REF_LIST_T AfIirRefList();
int AfZones(const AX_ISP_AF_STATS_T& stats);  // min(rows x columns, 180)
AfAverages AfAveragesOf(const AX_ISP_AF_STATS_T& stats);
std::string AfRawOf(const AX_ISP_AF_STATS_T& stats);

}  // namespace vin
