/*
 * Wraps the NPU runtime's C calls so that failures come back as error values carrying the SDK
 * status. Control runs from Init to a handle made from a model file, then to the handle's IO
 * description and execution context, then to an IO record whose buffers are allocated from that
 * description. Each run redirects the first input buffer to the frame's own memory and blocks
 * until the model has finished. The IO record is the state shared between runs, so an input
 * address set by one run is still there for the next.
 */
#include "visiond/ax/joint/joint.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "visiond/ax/sys/views.h"

namespace joint {
namespace {

constexpr AX_JOINT_ALLOC_BUFFER_STRATEGY_T kStrategy = AX_JOINT_ABST_DEFAULT;

ax::Error Sdk(AX_S32 status) { return status == AX_SUCCESS ? ax::Error() : ax::Error::Sdk("JOINT", status); }

// A failed open and a failed read are reported separately, both with the system's errno text. An
// empty file is not an error here; the caller checks for it.
ax::Result<std::vector<char>> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ax::Errorf("open %s: %s", path.c_str(), std::strerror(errno));
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return ax::Errorf("read %s: %s", path.c_str(), std::strerror(errno));
  return bytes;
}

// Missing extra metadata and colour spaces outside the three handled ones both give the invalid
// format, so the caller sees an unusable picture input rather than a wrong guess.
ax::AX_IMG_FORMAT_E FormatOfColorSpace(const AX_JOINT_IO_META_EX_T* extra) {
  if (extra == nullptr) return ax::AX_FORMAT_INVALID;
  switch (extra->eColorSpace) {
    case AX_JOINT_CS_NV12:
      return ax::AX_FORMAT_YUV420_SEMIPLANAR;
    case AX_JOINT_CS_BGR:
      return ax::AX_FORMAT_BGR888;
    case AX_JOINT_CS_RGB:
      return ax::AX_FORMAT_RGB888;
    default:
      return ax::AX_FORMAT_INVALID;
  }
}

}  // namespace

ax::Error Init() {
  const AX_JOINT_ADV_INIT_ATTR_T attr{.eNpuMode = AX_NPU_VIRTUAL_1_1};
  return Sdk(AX_JOINT_Adv_Init(&attr));
}

// The file's bytes are held only for the duration of this call and are released when it returns.
// The empty check comes first, so the SDK is not handed a zero-length model.
ax::Result<AX_JOINT_HANDLE> CreateHandle(const std::string& path) {
  ax::Result<std::vector<char>> bytes = ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  if (bytes->empty()) return ax::Errorf("model file %s is empty", path.c_str());
  AX_JOINT_HANDLE handle = nullptr;
  if (ax::Error e = Sdk(AX_JOINT_CreateHandle(&handle, bytes->data(), static_cast<AX_U32>(bytes->size())))) return e;
  return handle;
}

ax::Result<AX_JOINT_EXECUTION_CONTEXT> CreateExecutionContextV2(AX_JOINT_HANDLE handle) {
  const AX_JOINT_EXECUTION_CONTEXT_SETTING_V2_T setting{.nBatchSize = 0, .bNoCacheMem = AX_TRUE};
  AX_JOINT_EXECUTION_CONTEXT context = nullptr;
  if (ax::Error e = Sdk(AX_JOINT_CreateExecutionContextV2(handle, &context, &setting))) return e;
  return context;
}

// Both ends of the index are checked and a missing shape counts as empty, so GetIOInfo reports
// size 0 for a short shape instead of reading past it.
int get_shape_item(const AX_JOINT_IOMETA_T& meta, int index) {
  if (meta.pShape == nullptr || index < 0 || index >= meta.nShapeSize) return 0;
  return meta.pShape[index];
}

ax::Result<IOInfo> GetIOInfo(AX_JOINT_HANDLE handle) {
  const AX_JOINT_IO_INFO_T* info = AX_JOINT_GetIOInfo(handle);
  if (info == nullptr) return ax::Error("JOINT: no IO information for the model");
  if (info->nInputSize != 1 || info->pInputs == nullptr) return ax::Error("only support nInputSize 1");
  const AX_JOINT_IOMETA_T& in = info->pInputs[0];
  IOInfo out;
  out.Info = info;
  // For a 640 x 480 picture an NCHW shape is {1, 3, 480, 640}, with width at 3 and height at 2.
  // Any other layout is read as {1, 480, 640, 3}, with width at 2 and height at 1.
  if (in.eLayout == AX_JOINT_LAYOUT_NCHW) {
    out.Width = get_shape_item(in, 3);
    out.Height = get_shape_item(in, 2);
  } else {
    out.Width = get_shape_item(in, 2);
    out.Height = get_shape_item(in, 1);
  }
  out.Format = FormatOfColorSpace(in.pExtraMeta);
  return out;
}

// Expects a fresh record, since the pointers in `io` are overwritten without being released. The
// arrays are zeroed before any buffer is allocated, so after a failure the entries not yet reached
// are still empty.
AX_S32 prepare_io(AX_JOINT_IO_T& io, const AX_JOINT_IO_INFO_T& info) {
  io.pIoSetting = new AX_JOINT_IO_SETTING_T{};
  io.nInputSize = info.nInputSize;
  io.pInputs = new AX_JOINT_IO_BUFFER_T[info.nInputSize]{};
  for (AX_U32 i = 0; i < info.nInputSize; ++i) {
    if (AX_S32 s = AX_JOINT_AllocBuffer(&info.pInputs[i], &io.pInputs[i], kStrategy)) return s;
  }
  io.nOutputSize = info.nOutputSize;
  io.pOutputs = new AX_JOINT_IO_BUFFER_T[info.nOutputSize]{};
  for (AX_U32 i = 0; i < info.nOutputSize; ++i) {
    if (AX_S32 s = AX_JOINT_AllocBuffer(&info.pOutputs[i], &io.pOutputs[i], kStrategy)) return s;
  }
  return AX_SUCCESS;
}

ax::Result<AX_JOINT_IO_T*> CreateIo(const AX_JOINT_IO_INFO_T& info) {
  // Kept for the process with its buffers, as the handle is.
  auto* io = new AX_JOINT_IO_T{};
  if (ax::Error e = Sdk(prepare_io(*io, info))) return e;
  return io;
}

ax::Error Run(AX_JOINT_HANDLE handle, AX_JOINT_EXECUTION_CONTEXT context, AX_JOINT_IO_T& io,
              const ax::NodeFrame& frame) {
  if (io.nInputSize < 1 || io.pInputs == nullptr) return ax::Error("JOINT: the IO record has no input buffer");
  // Only the addresses change and no pixels are copied, so the frame's memory must stay valid
  // until the synchronous run returns. If the frame yields no picture view, the old addresses stay
  // and the model still runs on them.
  AX_JOINT_IO_BUFFER_T& in = io.pInputs[0];
  if (frame.Type == ax::NodeFrameVideo) {
    if (const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(frame)) {
      in.phyAddr = static_cast<AX_U32>(v->u64PhyAddr[0]);
      in.pVirAddr = reinterpret_cast<AX_VOID*>(static_cast<uintptr_t>(v->u64VirAddr[0]));
    }
  } else if (frame.Type == ax::NodeFrameNpuImage) {
    if (const AX_NPU_CV_Image* image = sys::NpuImageOf(frame)) {
      in.phyAddr = static_cast<AX_U32>(image->pPhy);
      in.pVirAddr = image->pVir;
    }
  }
  return Sdk(AX_JOINT_RunSync(handle, context, &io));
}

}  // namespace joint
