// The two views between SDK video frames and NPU images, and the typed payloads of the frame
// kinds that carry SDK records (0 video frame, 2 capture frame, 3 NPU image, 10 Cmm buffer).
#pragma once

#include "ax_global_type.h"
#include "ax_npu_cv_kit.h"
#include "visiond/ax/ax/types.h"

namespace sys {

// Colour kind of a picture format and back (formats 1, 4, 65, 83 and kinds 4, 17, 6, 7; every
// other value maps to 0).
AX_NPU_CV_FrameDataType DtypeOfFormat(AX_IMG_FORMAT_E format);
AX_IMG_FORMAT_E FormatOfDtype(AX_NPU_CV_FrameDataType dtype);

// A new video frame describing the NPU image's memory (plane 0 only).
AX_VIDEO_FRAME_T VideoFrameView(const AX_NPU_CV_Image& image);
// A new NPU image describing the video frame's plane 0.
AX_NPU_CV_Image NpuImageView(const AX_VIDEO_FRAME_T& frame);
// What the encoder and the video output are given for a frame: a kind-0 frame's own record, or
// the video-frame view of a kind-3 NPU image. False for another kind or an empty frame.
bool VideoFrameOrView(const ax::NodeFrame& frame, AX_VIDEO_FRAME_T* out);

// Frames whose payload record the frame itself owns (shared by every copy of the NodeFrame):
// kind 0 with a copy of `frame`, kind 3 with a copy of `image`, kind 10 with a copy of `cmm`.
ax::NodeFrame VideoNodeFrame(const AX_VIDEO_FRAME_T& frame);
ax::NodeFrame NpuNodeFrame(const AX_NPU_CV_Image& image);
ax::NodeFrame CmmNodeFrame(const ax::Cmm& cmm);

// The record behind a frame, or null for another kind. A kind-2 frame's record begins with an
// AX_VIDEO_FRAME_INFO_T, so VideoFrameOf answers its leading video frame.
AX_VIDEO_FRAME_T* VideoFrameOf(const ax::NodeFrame& frame);
AX_NPU_CV_Image* NpuImageOf(const ax::NodeFrame& frame);
ax::Cmm* CmmOf(const ax::NodeFrame& frame);

}  // namespace sys
