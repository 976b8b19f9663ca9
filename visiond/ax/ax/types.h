// The records that visiond's nodes and media wrappers pass between them: the frame record and
// its kinds, pool blocks, device memory, detections and overlay regions, and the SDK
// enumerations mirrored under the SDK's own names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace node {
class Node;
}

namespace ax {

// SDK pixel formats, by the SDK's numbering (only the values the system uses).
enum AX_IMG_FORMAT_E : int32_t {
  AX_FORMAT_INVALID = 0,
  AX_FORMAT_YUV420_SEMIPLANAR = 1,     // NV12: luma plane, then interleaved U,V at half size
  AX_FORMAT_YUV420_SEMIPLANAR_VU = 2,  // NV21
  AX_FORMAT_YUV422_INTERLEAVED_YUYV = 4,
  AX_FORMAT_BAYER_RAW_8BPP = 16,
  AX_FORMAT_BAYER_RAW_10BPP = 17,
  AX_FORMAT_BAYER_RAW_12BPP = 18,
  AX_FORMAT_BAYER_RAW_14BPP = 19,
  AX_FORMAT_BAYER_RAW_16BPP = 20,
  AX_FORMAT_BGR888 = 65,   // packed B,G,R: the detector's and the KCF and Staple trackers' input
  AX_FORMAT_RGBA8888 = 73, // overlay canvas, bytes A,B,G,R
  AX_FORMAT_RGB888 = 83,   // packed R,G,B
  AX_FORMAT_YUV400 = 84,   // Y8
};

// Kind of an overlay region.
enum AX_IVPS_RGN_TYPE_E : int32_t {
  AX_IVPS_RGN_TYPE_RECT = 1,
  AX_IVPS_RGN_TYPE_BITMAP = 4,
};

// Media-module ids, by the SDK's numbering (the values the nodes use).
enum AX_MOD_ID_E : int32_t {
  AX_ID_MIN = 0,  // software node
  AX_ID_VO = 3,
  AX_ID_VENC = 7,
  AX_ID_VDEC = 8,
  AX_ID_JENC = 9,
  AX_ID_JDEC = 10,
  AX_ID_IVPS = 13,
  AX_ID_VIN = 17,
};

// What a NodeFrame carries; decides how `Frame` is read and how the frame is released.
enum NodeFrameType : int32_t {
  NodeFrameVideo = 0,         // SDK video frame record (IVPS, video output, or on a pool block)
  NodeFrameDecoded = 1,       // video decoder frame-information record
  NodeFrameCapture = 2,       // frame record of the capture pipe
  NodeFrameNpuImage = 3,      // NPU image record in contiguous device memory
  NodeFrameBytes = 4,         // plain bytes: Frame is the first byte, Size the count
  NodeFramePooledBytes = 5,   // buffer from the process-wide byte-buffer pool
  NodeFrameOsdState = 6,      // the information-overlay state record
  NodeFrameDetectResult = 7,  // a DetectResult
  NodeFrameObjects = 8,       // a list of DetectObject
  NodeFrameCmm = 10,          // a Cmm buffer holding an image or JPEG bytes
  NodeFrameRegions = 11,      // a list of RGN overlay regions
};

// One block taken from an SDK memory pool.
struct Blk {
  int Id = 0;             // SDK block handle
  uint64_t PhyAddr = 0;   // physical address
  void* VirAddr = nullptr;
  int Size = 0;           // bytes
};

// One allocation of contiguous device memory.
struct Cmm {
  uint64_t PhyAddr = 0;
  void* VirAddr = nullptr;
  int Size = 0;  // bytes
};

// A request for a private pool; the pool wrapper fills BlkSize and PoolId.
struct PoolConfig {
  int Width = 0;
  int WidthStride = 0;
  int Height = 0;
  int BlkCnt = 0;
  int BlkSize = 0;
  int PoolId = 0;
  AX_IMG_FORMAT_E PixelFmt = AX_FORMAT_INVALID;
  std::string Name;
};

// A detected or tracked object; a value record, copied and never shared.
struct DetectObject {
  int Id = 0;               // ByteTrack identity; 0 for raw detections
  std::string Category;     // class name; empty for tracker results
  int State = 0;
  double Confidence = 0;    // detection score; 0 for tracker results
  double X = 0, Y = 0;      // top-left corner, pixels of the frame the object refers to
  double W = 0, H = 0;      // size in pixels
  bool Lost = false;

  DetectObject Clone() const { return *this; }
  friend bool operator==(const DetectObject&, const DetectObject&) = default;
};

// An overlay bitmap: Pix holds Height rows of Stride bytes, four bytes A,B,G,R per pixel (not
// premultiplied), the layout of the IVPS overlay's format 73.
struct RgbaImage {
  int Width = 0;
  int Height = 0;
  int Stride = 0;
  std::vector<uint8_t> Pix;

  RgbaImage() = default;
  RgbaImage(int w, int h) : Width(w), Height(h), Stride(w * 4), Pix(static_cast<size_t>(w) * h * 4) {}
};

// One overlay region; also a plain rectangle (the detector's crop, the NPU scaler's crop box).
struct RGN {
  AX_IVPS_RGN_TYPE_E Type = AX_IVPS_RGN_TYPE_RECT;
  int Index = 0;
  int X = 0, Y = 0;
  int W = 0, H = 0;
  std::shared_ptr<const RgbaImage> Img;  // bitmap of a type-4 region; shared, never changed
  int Color = 0;                         // 0xRRGGBB
  int LineWidth = 0;
  bool CornerRect = false;

  RGN Clone() const { return *this; }
};

// An integer rectangle given by its minimum and maximum corners.
struct IntRect {
  int MinX = 0, MinY = 0;
  int MaxX = 0, MaxY = 0;
  int Dx() const { return MaxX - MinX; }
  int Dy() const { return MaxY - MinY; }
};

// One decoded detection box; the decoders fill Rect, ClassName, FinalScore and Area.
struct XYWHSC {
  float X = 0, Y = 0, W = 0, H = 0;
  float BoxScore = 0;
  std::vector<float> ClassConffience;
  float ClassScore = 0;
  int ClassIndex = 0;
  std::string ClassName;
  float FinalScore = 0;
  IntRect Rect;  // pixels of the model input
  int Area = 0;  // Rect's width times its height
};

// The detector's result: model input size and the boxes of the last decoded frame.
struct DetectResult {
  int LetterBoxWidth = 0;
  int LetterBoxHeight = 0;
  int SrcWidth = 0;
  int SrcHeight = 0;
  std::vector<XYWHSC> Boxes;
};

// The unit passed between pipeline nodes. Each producer fills the fields its kind needs and
// leaves the others zero. A frame from a node's GetFrame belongs to that node until it is
// handed back with the same node's ReleaseFrame.
struct NodeFrame {
  NodeFrameType Type = NodeFrameVideo;
  void* Frame = nullptr;   // the payload; how to read it depends on Type
  int Width = 0;
  int Height = 0;
  int Size = 0;            // payload bytes (packets, chunks, buffers)
  node::Node* From = nullptr;  // no producer sets it; carries no ownership
  node::Node* To = nullptr;
  AX_IMG_FORMAT_E Format = AX_FORMAT_INVALID;
  int FrameWidth = 0;      // padded width of the buffer where it differs from Width
  int FrameHeight = 0;
  int Stride = 0;          // line pitch of a buffer-backed image
  uint64_t PTS = 0;        // microseconds
  bool Keyframe = false;
  int RgnIndex = 0;        // overlay layer: 0 detector objects, 4 tracker boxes
  int64_t Timestamp = 0;   // wall clock, microseconds since the epoch
  ax::Blk Blk;
  std::vector<int> Offsets;  // NAL unit byte offsets inside an encoded packet
  std::vector<int> Lens;     // their lengths
  void* UserData = nullptr;

  // Kinds 7, 8 and 11 are made for one frame and freed when the last holder lets go: the
  // producer puts the list here and points Frame at it. Empty for the other kinds.
  std::shared_ptr<const void> Shared;
};

// Gives the frame a record of its own: `value` is kept with the frame, shared by every copy of
// the NodeFrame and freed with the last; the answer is the kept record, for Frame to point at
// (the record itself, or the bytes it holds).
template <class T>
T& Own(NodeFrame& f, T value) {
  auto kept = std::make_shared<T>(std::move(value));
  T& record = *kept;
  f.Shared = std::move(kept);
  return record;
}

// A frame of kind `type` whose Frame is its own copy of `record` (see Own).
template <class T>
NodeFrame OwningFrame(NodeFrameType type, T record) {
  NodeFrame f;
  f.Type = type;
  f.Frame = &Own(f, std::move(record));
  return f;
}

// Builds a kind-8 frame on a new list of objects (the list is shared by every holder).
NodeFrame MakeObjectsFrame(std::vector<DetectObject> objects, int rgnIndex);
// Builds a kind-11 frame on a new list of regions.
NodeFrame MakeRegionsFrame(std::vector<RGN> regions, int rgnIndex);

// The list behind a kind-8 or kind-11 frame (null for other kinds).
const std::vector<DetectObject>* ObjectsOf(const NodeFrame& f);
const std::vector<RGN>* RegionsOf(const NodeFrame& f);

}  // namespace ax
