// NPU model runtime on OpenCV's DNN module: ONNX models, their real input and output shapes,
// buffers in SDK memory, synchronous runs (one at a time per model).
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "ax_joint_api.h"
#include "core.h"
#include "memory.h"
#include "onnx_info.h"

using namespace mediasdk;

// With pointers that are not 8 bytes wide, the first check passes whatever the size.
static_assert(sizeof(void*) != 8 || sizeof(AX_JOINT_IO_BUFFER_T) == 128, "a run buffer is 128 bytes");
static_assert(sizeof(AX_JOINT_IO_SETTING_T) == 64, "the IO setting is 64 bytes");

namespace {

constexpr int32_t kOnnxFloat = 1;
constexpr int kPictureChannels = 3;
// Maps bytes to the range 0 to 1: 255 becomes 1.0.
constexpr double kPixelScale = 1.0 / 255;
constexpr uint64_t kBufferAlign = 128;

// One described tensor: the SDK record and what it points at.
struct Tensor {
  std::string name;
  std::vector<AX_S32> shape;
  AX_JOINT_IO_META_EX_T extra{};
  bool picture = false;  // a packed B,G,R picture (else 32-bit floats of the shape)
  AX_JOINT_TENSOR_LAYOUT_T layout = AX_JOINT_LAYOUT_UNKNOWN;
  // Set for pictures only; other tensors leave them 0 and are described by shape alone.
  int width = 0, height = 0;
};

// The SDK records form a chain of pointers: info points into inMeta and outMeta, and those into
// the names, shapes and extras of in and out. None of these vectors may change after Load has
// filled them, and the Model must stay at its address.
struct Model {
  std::mutex mu;  // one run at a time: a Net is not reentrant
  cv::dnn::Net net;
  std::vector<Tensor> in, out;
  std::vector<std::string> outNames;  // as the net names its output layers, in the model's order
  std::vector<AX_JOINT_IOMETA_T> inMeta, outMeta;
  AX_JOINT_IO_INFO_T info{};
};

// Ties a run to one model. While a context exists, AX_JOINT_DestroyHandle refuses to free that
// model.
struct Context {
  Model* model = nullptr;
};

// Objects are keyed by their own address, which is also the handle given to the caller. A handle
// is thus looked up before it is dereferenced, and an unknown one is just not found. The mutex
// guards the maps, not the runs.
struct Registry {
  std::mutex mu;
  std::map<const void*, std::unique_ptr<Model>> models;
  std::map<const void*, std::unique_ptr<Context>> contexts;
};

ModuleState state;
Registry registry;

ResetHookRegistrar resetJoint(45, [] {
  std::lock_guard lock(registry.mu);
  // Contexts go first, as they hold plain pointers to the models.
  registry.contexts.clear();
  registry.models.clear();
});
HandleCounterRegistrar countJoint([] {
  std::lock_guard lock(registry.mu);
  return static_cast<uint32_t>(registry.models.size() + registry.contexts.size());
});

AX_S32 Err(AX_ERR_CODE_E code) { return mediasdk::Err(AX_ID_JOINT, code); }

// The lock ends with the return, so the pointer is good only as long as the handle is not
// destroyed.
Model* FindModel(AX_JOINT_HANDLE handle) {
  std::lock_guard lock(registry.mu);
  auto it = registry.models.find(handle);
  return it == registry.models.end() ? nullptr : it->second.get();
}

// An empty shape gives 1, a single value, and a zero dimension gives 0. For 1x3x224x224 the result
// is 150528.
uint64_t Elements(const std::vector<AX_S32>& shape) {
  uint64_t n = 1;
  for (AX_S32 d : shape) n *= static_cast<uint64_t>(d);
  return n;
}

// A tensor's description from the model file; false for a shape this runtime cannot feed.
bool Describe(const OnnxTensorInfo& t, bool input, Tensor* out) {
  out->name = t.name;
  for (size_t i = 0; i < t.shape.size(); ++i) {
    int64_t d = t.shape[i];
    // Only the first dimension may be open: -1x3x640x640 becomes 1x3x640x640, while an input with
    // an unknown height is refused.
    if (d < 0 && i == 0) d = 1;  // a symbolic batch: one picture a run
    if (d <= 0 || d > INT32_MAX) return !input;
    out->shape.push_back(static_cast<AX_S32>(d));
  }
  if (!input) return true;
  if (t.elemType != kOnnxFloat) return false;
  const std::vector<AX_S32>& s = out->shape;
  // Three channels in second place are tried first, so an ambiguous 1x3x200x3 counts as NCHW with
  // height 200 and width 3. A float input that fits neither form is fed as plain floats.
  if (s.size() == 4 && s[0] == 1 && s[1] == kPictureChannels) {
    out->layout = AX_JOINT_LAYOUT_NCHW;
    out->height = s[2];
    out->width = s[3];
  } else if (s.size() == 4 && s[0] == 1 && s[3] == kPictureChannels) {
    out->layout = AX_JOINT_LAYOUT_NHWC;
    out->height = s[1];
    out->width = s[2];
  }
  out->picture = out->layout != AX_JOINT_LAYOUT_UNKNOWN;
  out->extra.eColorSpace = out->picture ? AX_JOINT_CS_BGR : AX_JOINT_CS_FEATUREMAP;
  return true;
}

// A picture takes one byte per channel although the net works on floats: a 1x3x224x224 input needs
// 150528 bytes, not 602112.
uint64_t BytesOf(const Tensor& t) {
  return t.picture ? static_cast<uint64_t>(t.width) * t.height * kPictureChannels : Elements(t.shape) * sizeof(float);
}

// Stores pointers into the tensors instead of copies, so it must run after both the list and its
// elements are final.
void FillMeta(std::vector<Tensor>& tensors, std::vector<AX_JOINT_IOMETA_T>& meta) {
  meta.assign(tensors.size(), AX_JOINT_IOMETA_T{});
  for (size_t i = 0; i < tensors.size(); ++i) {
    Tensor& t = tensors[i];
    AX_JOINT_IOMETA_T& m = meta[i];
    m.pName = t.name.data();
    m.pShape = t.shape.data();
    m.nShapeSize = static_cast<AX_U8>(t.shape.size());
    m.eLayout = t.layout;
    m.eMemoryType = AX_JOINT_MT_PHYSICAL;
    m.eDataType = t.picture ? AX_JOINT_DT_UINT8 : AX_JOINT_DT_FLOAT32;
    m.pExtraMeta = &t.extra;
    // Callers size their buffers by this value, and Run demands at least as much room.
    m.nSize = static_cast<AX_U32>(BytesOf(t));
  }
}

// The blob the net takes from an input buffer's bytes.
cv::Mat InputBlob(const Tensor& t, uint8_t* bytes) {
  if (!t.picture) {
    std::vector<int> dims(t.shape.begin(), t.shape.end());
    // The Mat only wraps the caller's memory; the clone gives the net a blob of its own that later
    // writes to the buffer cannot change.
    return cv::Mat(static_cast<int>(dims.size()), dims.data(), CV_32F, bytes).clone();
  }
  const cv::Mat bgr(t.height, t.width, CV_8UC3, bytes);
  // The empty size keeps the picture's own and the empty mean subtracts nothing. The flags swap
  // blue and red and switch cropping off.
  if (t.layout == AX_JOINT_LAYOUT_NCHW) return cv::dnn::blobFromImage(bgr, kPixelScale, {}, {}, true, false);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::Mat f;
  rgb.convertTo(f, CV_32F, kPixelScale);
  const int dims[4] = {1, t.height, t.width, kPictureChannels};
  // The four-dimensional Mat borrows the pixels of f, which is freed on return, hence the clone.
  return cv::Mat(4, dims, CV_32F, f.data).clone();
}

// The bytes of a run buffer: SDK memory with room for `need` bytes, found by its physical
// address (or, without one, its virtual address).
uint8_t* BufferBytes(const AX_JOINT_IO_BUFFER_T& b, uint64_t need) {
  // The physical address wins when both are given. The room is counted from that address onwards,
  // so a buffer may start inside an allocation.
  std::optional<MemSpan> span = b.phyAddr != 0 ? Memory::Get().ByPhys(b.phyAddr) : Memory::Get().ByVirt(b.pVirAddr);
  if (!span || span->avail < need) return nullptr;
  if (b.pVirAddr != nullptr && b.pVirAddr != span->data) return nullptr;  // the two addresses disagree
  return span->data;
}

// Reads names and input shapes from the file, builds the net, then learns the output shapes from a
// trial run. On failure the model may be half filled, and the caller must discard it.
AX_S32 Load(Model& m, const uint8_t* data, size_t size) {
  OnnxGraphInfo graph;
  if (!ReadOnnxGraphInfo(data, size, &graph) || graph.inputs.empty() || graph.outputs.empty()) {
    Log("model: not an ONNX model with inputs and outputs");
    return Err(AX_ERR_ILLEGAL_PARAM);
  }
  for (const OnnxTensorInfo& t : graph.inputs) {
    Tensor d;
    if (!Describe(t, true, &d)) {
      Log("model: input %s has a shape or type this runtime cannot feed", t.name.c_str());
      return Err(AX_ERR_NOT_SUPPORT);
    }
    m.in.push_back(std::move(d));
  }
  try {
    m.net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(data), size);
  } catch (const cv::Exception& e) {
    Log("model: %s", e.what());
    return Err(AX_ERR_NOT_SUPPORT);
  }
  if (m.net.empty()) return Err(AX_ERR_NOT_SUPPORT);
  m.net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  for (const OnnxTensorInfo& t : graph.outputs) m.outNames.push_back(t.name);

  // The real output shapes: one run on zero inputs.
  std::vector<std::string> inNames;
  for (size_t i = 0; i < m.in.size(); ++i) {
    // Each buffer has the size a caller would supply, so the trial run takes the same path through
    // InputBlob as a real one.
    std::vector<uint8_t> zeros(BytesOf(m.in[i]));
    m.net.setInput(InputBlob(m.in[i], zeros.data()), m.in[i].name);
  }
  std::vector<cv::Mat> outs;
  try {
    m.net.forward(outs, m.outNames);
  } catch (const cv::Exception&) {
    // Older importers name an output layer after its node rather than its tensor.
    m.outNames.clear();
    // Run uses the replaced names as well. A failure of this second attempt is not caught here and
    // leaves Load as an exception.
    for (const std::string& n : m.net.getUnconnectedOutLayersNames()) m.outNames.push_back(n);
    m.net.forward(outs, m.outNames);
  }
  for (size_t i = 0; i < outs.size(); ++i) {
    Tensor t;
    // Callers see the tensor name from the model file, even where the net is asked under another
    // one.
    t.name = i < graph.outputs.size() ? graph.outputs[i].name : m.outNames[i];
    for (int d = 0; d < outs[i].dims; ++d) t.shape.push_back(outs[i].size[d]);
    t.extra.eColorSpace = AX_JOINT_CS_FEATUREMAP;
    m.out.push_back(std::move(t));
  }
  // Comes after the last push_back, since a growing vector would move its tensors and leave the
  // records pointing at freed memory.
  FillMeta(m.in, m.inMeta);
  FillMeta(m.out, m.outMeta);
  m.info.pInputs = m.inMeta.data();
  m.info.nInputSize = static_cast<AX_U32>(m.inMeta.size());
  m.info.pOutputs = m.outMeta.data();
  m.info.nOutputSize = static_cast<AX_U32>(m.outMeta.size());
  m.info.nMaxBatchSize = 1;
  return AX_SUCCESS;
}

AX_S32 Run(Model& m, const AX_JOINT_IO_T& io) {
  // The counts must match exactly, because the loops below index the caller's arrays by the
  // model's own lists.
  if (io.nInputSize != m.in.size() || io.nOutputSize != m.out.size() || io.pInputs == nullptr ||
      io.pOutputs == nullptr) {
    return Err(AX_ERR_ILLEGAL_PARAM);
  }
  // Held until the outputs are copied: inputs are set on the shared net, and its results may lie
  // in memory that the next run overwrites.
  std::lock_guard lock(m.mu);
  for (size_t i = 0; i < m.in.size(); ++i) {
    uint8_t* bytes = BufferBytes(io.pInputs[i], m.inMeta[i].nSize);
    if (bytes == nullptr) return Err(AX_ERR_BAD_ADDR);
    m.net.setInput(InputBlob(m.in[i], bytes), m.in[i].name);
  }
  std::vector<cv::Mat> outs;
  m.net.forward(outs, m.outNames);
  if (outs.size() != m.out.size()) return Err(AX_ERR_UNKNOWN);
  for (size_t i = 0; i < outs.size(); ++i) {
    const uint64_t bytes = outs[i].total() * outs[i].elemSize();
    // The caller sized its buffers by the shape found at load time, so a result of another type or
    // size is refused. The memcpy also needs the values in one piece.
    if (outs[i].type() != CV_32F || bytes != m.outMeta[i].nSize || !outs[i].isContinuous()) {
      return Err(AX_ERR_UNKNOWN);
    }
    // Outputs are written one after another, so an error at a later one leaves the earlier buffers
    // already filled.
    uint8_t* dst = BufferBytes(io.pOutputs[i], bytes);
    if (dst == nullptr) return Err(AX_ERR_BAD_ADDR);
    std::memcpy(dst, outs[i].data, bytes);
  }
  return AX_SUCCESS;
}

}  // namespace

extern "C" {

AX_S32 AX_JOINT_Adv_Init(const AX_JOINT_ADV_INIT_ATTR_T* pAttr) {
  // A nonzero result from Enter ends the call before its arguments are looked at; most entry
  // points here begin this way.
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pAttr == nullptr) return Err(AX_ERR_NULL_PTR);
  state.Set(true);
  return AX_SUCCESS;
}

AX_S32 AX_JOINT_Adv_Deinit(AX_VOID) { return state.Switch(__func__, false); }

AX_S32 AX_JOINT_CreateHandle(AX_JOINT_HANDLE* pHandle, const AX_VOID* pData, AX_U32 nDataSize) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pHandle == nullptr || pData == nullptr) return Err(AX_ERR_NULL_PTR);
  if (!state.Up()) return Err(AX_ERR_NOT_INIT);
  if (nDataSize == 0) return Err(AX_ERR_ILLEGAL_PARAM);
  return Guarded(AX_ID_JOINT, [&] {
    // Loaded without the registry lock, because parsing and the trial run can take long and would
    // hold up calls on other models. Only a fully loaded model is registered.
    auto model = std::make_unique<Model>();
    if (AX_S32 s = Load(*model, static_cast<const uint8_t*>(pData), nDataSize)) return s;
    std::lock_guard lock(registry.mu);
    *pHandle = model.get();
    // The key is read before the pointer moves: std::move is only a cast, and the move itself
    // happens inside emplace.
    registry.models.emplace(model.get(), std::move(model));
    return AX_SUCCESS;
  });
}

AX_S32 AX_JOINT_DestroyHandle(AX_JOINT_HANDLE handle) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  std::lock_guard lock(registry.mu);
  auto it = registry.models.find(handle);
  if (it == registry.models.end()) return Err(AX_ERR_INVALID_ID);
  // Refused while a context still points at the model, so contexts must be destroyed first.
  for (const auto& [key, context] : registry.contexts) {
    if (context->model == handle) return Err(AX_ERR_BUSY);
  }
  registry.models.erase(it);
  return AX_SUCCESS;
}

AX_S32 AX_JOINT_CreateExecutionContextV2(AX_JOINT_HANDLE handle, AX_JOINT_EXECUTION_CONTEXT* pContext,
                                         const AX_JOINT_EXECUTION_CONTEXT_SETTING_V2_T* pSetting) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pContext == nullptr || pSetting == nullptr) return Err(AX_ERR_NULL_PTR);
  Model* model = FindModel(handle);
  if (model == nullptr) return Err(AX_ERR_INVALID_ID);
  return Guarded(AX_ID_JOINT, [&] {
    auto context = std::make_unique<Context>(Context{model});
    std::lock_guard lock(registry.mu);
    *pContext = context.get();
    registry.contexts.emplace(context.get(), std::move(context));
    return AX_SUCCESS;
  });
}

AX_S32 AX_JOINT_DestroyExecutionContext(AX_JOINT_EXECUTION_CONTEXT context) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  std::lock_guard lock(registry.mu);
  return registry.contexts.erase(context) == 1 ? AX_SUCCESS : Err(AX_ERR_INVALID_ID);
}

const AX_JOINT_IO_INFO_T* AX_JOINT_GetIOInfo(AX_JOINT_HANDLE handle) {
  Enter(__func__);
  Model* model = FindModel(handle);
  // Points into the model itself: the caller must not free it, and it ends with the handle.
  return model == nullptr ? nullptr : &model->info;
}

AX_S32 AX_JOINT_AllocBuffer(const AX_JOINT_IOMETA_T* pMeta, AX_JOINT_IO_BUFFER_T* pBuf,
                            AX_JOINT_ALLOC_BUFFER_STRATEGY_T) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pMeta == nullptr || pBuf == nullptr) return Err(AX_ERR_NULL_PTR);
  // A tensor with a zero dimension has size 0 and gets no buffer.
  if (pMeta->nSize == 0) return Err(AX_ERR_ILLEGAL_PARAM);
  uint64_t phys = 0;
  void* virt = nullptr;
  if (Memory::Get().CmmAlloc(pMeta->nSize, kBufferAlign, &phys, &virt) != AX_SUCCESS) return Err(AX_ERR_NOMEM);
  *pBuf = AX_JOINT_IO_BUFFER_T{};
  pBuf->phyAddr = static_cast<AX_U32>(phys);
  pBuf->pVirAddr = virt;
  pBuf->nSize = pMeta->nSize;
  return AX_SUCCESS;
}

AX_S32 AX_JOINT_FreeBuffer(AX_JOINT_IO_BUFFER_T* pBuf) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pBuf == nullptr) return Err(AX_ERR_NULL_PTR);
  // The record is cleared only after a successful free, so a failed call leaves the caller's
  // addresses in place.
  if (Memory::Get().CmmFree(pBuf->phyAddr, pBuf->pVirAddr) != AX_SUCCESS) return Err(AX_ERR_BAD_ADDR);
  *pBuf = AX_JOINT_IO_BUFFER_T{};
  return AX_SUCCESS;
}

AX_S32 AX_JOINT_RunSync(AX_JOINT_HANDLE handle, AX_JOINT_EXECUTION_CONTEXT context, AX_JOINT_IO_T* pIo) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pIo == nullptr) return Err(AX_ERR_NULL_PTR);
  Model* model = FindModel(handle);
  if (model == nullptr) return Err(AX_ERR_INVALID_ID);
  {
    std::lock_guard lock(registry.mu);
    auto it = registry.contexts.find(context);
    // A context made for another model is refused like an unknown one.
    if (it == registry.contexts.end() || it->second->model != model) return Err(AX_ERR_INVALID_ID);
  }
  // Runs without the registry lock, so different models can run side by side; runs of the same
  // model queue at its own mutex.
  return Guarded(AX_ID_JOINT, [&] { return Run(*model, *pIo); });
}

}  // extern "C"
