// Package joint: the NPU model runtime. A model file loaded into a handle, its execution
// context, the description of its inputs and outputs, their buffers, and one synchronous run on
// a frame's picture. It reads nothing of the outputs: the YOLO decoders read the output buffers
// after Run. The objects live for the process (the detector keeps them; nothing frees them).
// One user at a time per IO record: Run writes its input buffer 0.
#pragma once

#include <string>

#include "ax_joint_api.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"

namespace joint {

ax::Error Init();

// Loads the model file (read errors answered as they are; an empty file refused).
ax::Result<AX_JOINT_HANDLE> CreateHandle(const std::string& path);
ax::Result<AX_JOINT_EXECUTION_CONTEXT> CreateExecutionContextV2(AX_JOINT_HANDLE handle);

// The model's inputs and outputs (owned by the handle), and what input 0 takes: its width,
// height and picture format (0 for an input that is no picture this system makes).
struct IOInfo {
  const AX_JOINT_IO_INFO_T* Info = nullptr;
  int Width = 0;
  int Height = 0;
  ax::AX_IMG_FORMAT_E Format = ax::AX_FORMAT_INVALID;
};
ax::Result<IOInfo> GetIOInfo(AX_JOINT_HANDLE handle);

// Shape entry `index`, 0 past the end of the shape.
int get_shape_item(const AX_JOINT_IOMETA_T& meta, int index);

// A new IO record with a buffer for every input and output (prepare_io).
ax::Result<AX_JOINT_IO_T*> CreateIo(const AX_JOINT_IO_INFO_T& info);
// The SDK status of filling `io` from `info`; buffers allocated before a failure stay.
AX_S32 prepare_io(AX_JOINT_IO_T& io, const AX_JOINT_IO_INFO_T& info);

// Points input buffer 0 at the frame's picture (kind 0: its video frame's plane 0; kind 3: its
// NPU image; other kinds leave the buffer as it was), then runs the model.
ax::Error Run(AX_JOINT_HANDLE handle, AX_JOINT_EXECUTION_CONTEXT context, AX_JOINT_IO_T& io,
              const ax::NodeFrame& frame);

}  // namespace joint
