// The graph inputs and outputs of an ONNX model file, read from its bytes: names, element types
// and shapes (symbolic or missing dimensions as -1). Initialisers listed among the inputs, as
// older exports do, are left out. Pure code over the protobuf wire format; bad bytes give false.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mediasdk {

struct OnnxTensorInfo {
  std::string name;
  int32_t elemType = 0;  // ONNX numbering: 1 float, 2 uint8
  std::vector<int64_t> shape;
};

struct OnnxGraphInfo {
  std::vector<OnnxTensorInfo> inputs;
  std::vector<OnnxTensorInfo> outputs;
};

bool ReadOnnxGraphInfo(const uint8_t* data, size_t size, OnnxGraphInfo* out);

}  // namespace mediasdk
