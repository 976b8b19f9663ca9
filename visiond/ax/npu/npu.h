// Package npu: the NPU's image operations (crop-resize with letterbox, split-YUV resize, colour
// conversion, alpha blending through a mask) on frames, and NPU images in contiguous device
// memory. Stateless; the nodes call it from their own tasks.
//
// Frames as NPU images: kind 0 its video frame's view, kind 2 the view of its leading video
// frame, kind 3 its image, kind 10 (a Cmm buffer) described by the frame's Width, Height,
// FrameWidth (stride) and Format. Destinations are kinds 0 and 3.
#pragma once

#include <cstdint>

#include "ax_npu_cv_kit.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"

namespace npu {

ax::Error Init();

// The whole source letterboxed (centred, fill (0, 128, 0)) into the destination; sources of
// kind 0 or 3. The two colour kinds must be equal ("color space not match").
ax::Error GenLetterBox(const ax::NodeFrame& src, const ax::NodeFrame& dst);
// The source (or its `crop` box) resized into the destination, stretched or fitted with
// borders; sources of kind 0, 2, 3 or 10; equal colour kinds.
ax::Error Scale(const ax::NodeFrame& src, const ax::NodeFrame& dst, bool keepAspect, const ax::RGN* crop = nullptr);
// An NV12 picture in a Cmm buffer (kind 10, chroma at FrameWidth x FrameHeight) resized into a
// kind-0 frame, the two planes passed apart; the source's whole line stride is scaled.
ax::Error ScaleSplit(const ax::NodeFrame& src, const ax::NodeFrame& dst, bool keepAspect);
// Colour conversion; sources of kind 0, 3 or 10.
ax::Error CSC(const ax::NodeFrame& src, const ax::NodeFrame& dst);
// The foreground blended into the background at (x, y) through the mask (255 shows the
// foreground); a kind-0 background counts as NV12.
ax::Error Overlay2(const ax::NodeFrame& background, const AX_NPU_CV_Image& foreground, const AX_NPU_CV_Image& mask,
                   int x, int y);

// A kind-3 frame on new contiguous memory of a picture of the format (1, 4, 65, 83, 84), with
// Width and Height set. Its owner frees it with FreeCvImage.
ax::Result<ax::NodeFrame> GenCvImage(int width, int height, ax::AX_IMG_FORMAT_E format);
// A kind-3 one-byte-per-pixel image with every byte `value` (Width and Height left 0).
ax::Result<ax::NodeFrame> GenCvMask(int width, int height, uint8_t value);
ax::Error FreeCvImage(const AX_NPU_CV_Image& image);

// The crop-resize calls behind GenLetterBox and ScaleSplit (SDK status).
AX_S32 gen_letter_box(const AX_NPU_CV_Image& src, AX_NPU_CV_Image& dst);
AX_S32 scale_split(const AX_NPU_CV_Image& srcY, const AX_NPU_CV_Image& srcUV, AX_NPU_CV_Image& dstY,
                   AX_NPU_CV_Image& dstUV, bool keepAspect);

// The planes ScaleSplit passes: of a kind-10 source, and of a kind-0 destination.
struct SplitPlanes {
  AX_NPU_CV_Image y{};
  AX_NPU_CV_Image uv{};
};
ax::Result<SplitPlanes> SplitSource(const ax::NodeFrame& src);
ax::Result<SplitPlanes> SplitDestination(const ax::NodeFrame& dst);

}  // namespace npu
