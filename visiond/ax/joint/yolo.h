// YOLO output decoding and suppression: the model's output tensors turned into scored boxes in
// model-input pixels, overlapping boxes removed, the survivors mapped into source-frame pixels.
//
// Output forms, recognised when the detector is built (CheckOutputs; any other count or size is
// refused there, so no decoder reads past a buffer):
//   YOLOv5 levels    one output per level (strides 8, 16, 32), each rows x cols x 3 anchors x
//                    (5 + C) raw values; outputs past the third are not decoded
//   YOLOv5 joined    one output holding the same three levels back to back (1 x N x (5 + C))
//   YOLOv8 levels    one output per level (stride 8 << i), each rows x cols x (64 + C): four sides
//                    of 16 distribution bins, then C class probabilities
//   YOLOv8 export    one output 1 x (4 + C) x N: centre x, centre y, width, height, then C class
//                    probabilities, channel by channel (the exported model's own form)
// Used from one task at a time (the detector's), which decodes the levels one after another.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ax_joint_api.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"

namespace joint {

// A decoder's box: corners in model-input pixels, class index, score.
struct BBoxItem {
  uint16_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint16_t i = 0;
  float s = 0;
};

// A level's box list: room for every candidate of its level, reused frame after frame.
using BBoxList = std::vector<BBoxItem>;

inline constexpr int kYoloBaseStride = 8;
inline constexpr int kYolo5Levels = 3;
inline constexpr int kYolo5Anchors = 3;
inline constexpr int kYolo8Bins = 16;

// Anchor boxes of YOLOv5 (width, height in model-input pixels) by level and anchor.
inline constexpr float kYolo5Anchor[kYolo5Levels][kYolo5Anchors][2] = {
    {{3, 4}, {4, 9}, {8, 6}}, {{7, 14}, {15, 9}, {15, 19}}, {{31, 17}, {25, 37}, {55, 42}}};

// Decodes YOLOv5 level `level` of `outputs` (one buffer per level) into `boxes` from `count` on,
// advancing `count`; `boxes` must have room for the level's candidates.
BBoxList& yolo5_post_process_sigmoid(std::span<const float* const> outputs, int level, int letterBoxWidth,
                                     int letterBoxHeight, int classCount, float prob, int& count, BBoxList& boxes);
// The same for one YOLOv8 level.
BBoxList& yolo8_post_process(std::span<const float* const> outputs, int level, int letterBoxWidth, int letterBoxHeight,
                             int classCount, float prob, int& count, BBoxList& boxes);
// The same for the export form's one output of `candidates` columns.
BBoxList& yolo8_export_post_process(const float* output, int candidates, int classCount, float prob, int& count,
                                    BBoxList& boxes);
const BBoxItem& get_bbox_item(const BBoxList& boxes, int index);

enum class YoloForm { Yolo5Levels, Yolo5Joined, Yolo8Levels, Yolo8Export };

// How a model's outputs are read, and room for each level's boxes.
struct YoloLayout {
  YoloForm Form = YoloForm::Yolo5Levels;
  int Levels = 0;
  int Candidates = 0;               // columns of the export form
  std::vector<size_t> LevelOffset;  // floats into the joined output, by level
  std::vector<BBoxList> Lists;
};

// Candidates a level has: rows x cols (x 3 anchors for YOLOv5).
int LevelCells(int level, int letterBoxWidth, int letterBoxHeight);

// Matches the model's outputs with the decoder `modelType` selects and the class count; an error
// names what does not fit. With no classes nothing is read (no box is ever reported).
ax::Result<YoloLayout> CheckOutputs(const std::string& modelType, const AX_JOINT_IO_INFO_T& info, int letterBoxWidth,
                                    int letterBoxHeight, int classCount);

// The drivers: every level decoded into its own list, boxes in level order (those without area
// dropped), then suppressed as NmsFilter does; only the kept boxes become full records.
void Yolo5PostProcess(const AX_JOINT_IO_T& io, YoloLayout& layout, int letterBoxWidth, int letterBoxHeight,
                      float probThreshold, float nmsThreshold, const std::vector<std::string>& classes,
                      ax::DetectResult& result);
void Yolo8PostProcess(const AX_JOINT_IO_T& io, YoloLayout& layout, int letterBoxWidth, int letterBoxHeight,
                      float probThreshold, float nmsThreshold, const std::vector<std::string>& classes,
                      ax::DetectResult& result);

// Keeps the highest-scored boxes that overlap no kept box by more than `nmsThreshold`
// (intersection over union, classes not compared). A NaN score sorts last.
void NmsFilter(ax::DetectResult& result, float nmsThreshold);

// The result's boxes in source-frame pixels: the model input scaled onto `crop`; every box is
// clipped to the crop region.
std::vector<ax::DetectObject> GetDetectObjects(const ax::DetectResult& result, int, int, const ax::RGN& crop);

}  // namespace joint
