// The model runtime on real ONNX models (the colour test models): loading, the input and output
// description in both input layouts, buffers, and runs on pictures with coloured patches decoded
// by both YOLO forms.
#include "visiond/ax/joint/joint.h"

#include <gtest/gtest.h>

#include <fstream>

#include <opencv2/imgproc.hpp>

#include "testing/sdk_test.h"
#include "testing/temp_dir.h"
#include "visiond/ax/joint/testing/colour_model.h"
#include "visiond/ax/joint/yolo.h"
#include "visiond/ax/npu/npu.h"
#include "visiond/ax/sys/views.h"

namespace joint {
namespace {

class JointTest : public testkit::SdkTest {
 protected:
  // An ASSERT inside the base SetUp only leaves that function, so its fatal failure has to be
  // checked for here before the runtime is started. Init answers an error that tests true on
  // failure, hence ASSERT_FALSE.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testkit::SdkTest::SetUp());
    ASSERT_FALSE(Init());
  }
  // The file name holds form, width and layout but not height, for example v8640n.onnx. Two models
  // in one test that differ only in height would overwrite each other.
  std::string Model(const std::string& form, int w = 640, int h = 640, bool nhwc = false) {
    const std::string path = dir_.file(form + std::to_string(w) + (nhwc ? "n" : "") + ".onnx");
    const std::string err = testkit::MakeColourModel(path, form, w, h, nhwc);
    EXPECT_EQ(err, "");
    return path;
  }
  testkit::TempDir dir_;
};

TEST_F(JointTest, AMissingEmptyOrForeignModelFileIsRefused) {
  ax::Result<AX_JOINT_HANDLE> missing = CreateHandle(dir_.file("none.onnx"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().str().find("No such file"), std::string::npos) << missing.error().str();
  // Opening and closing the stream leaves a file of zero bytes, which passes the read and is
  // caught by the separate empty check.
  std::ofstream(dir_.file("empty.onnx")).close();
  ax::Result<AX_JOINT_HANDLE> empty = CreateHandle(dir_.file("empty.onnx"));
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().str().find("is empty"), std::string::npos) << empty.error().str();
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the model is loaded. This file gets past the reading step and must be refused by the SDK
  // itself.
  std::ofstream(dir_.file("text.onnx")) << "not a model at all";
  ax::Result<AX_JOINT_HANDLE> text = CreateHandle(dir_.file("text.onnx"));
  ASSERT_FALSE(text.ok());
  // rfind with position 0 tests for a prefix: the message must start with the module name and
  // status, while the final digits are left open.
  EXPECT_EQ(text.error().str().rfind("JOINT 0x800C", 0), 0u) << text.error().str();
}

TEST_F(JointTest, TheInputIsDescribedInEitherLayoutAndTheOutputsWithTheirRealShapes) {
  struct Case {
    const char* form;
    int w, h;
    bool nhwc;
    AX_JOINT_TENSOR_LAYOUT_T layout;
    std::vector<std::vector<AX_S32>> outputs;
  };
  // The v5 rows come from strides 8, 16 and 32 with 3 anchors: 80 * 80 * 3 = 19200, 40 * 40 * 3 =
  // 4800 and 20 * 20 * 3 = 1200, each with 5 + 6 classes = 11 values. The v8 model gives 4 + 6 =
  // 10 values for each 16-pixel cell: 40 * 40 = 1600, and 20 * 16 = 320 for the 320 x 256 input.
  const Case cases[] = {
      {"v5", 640, 640, false, AX_JOINT_LAYOUT_NCHW, {{1, 19200, 11}, {1, 4800, 11}, {1, 1200, 11}}},
      {"v8", 640, 640, true, AX_JOINT_LAYOUT_NHWC, {{1, 10, 1600}}},
      {"v8", 320, 256, false, AX_JOINT_LAYOUT_NCHW, {{1, 10, 320}}},
  };
  for (const Case& c : cases) {
    ax::Result<AX_JOINT_HANDLE> h = CreateHandle(Model(c.form, c.w, c.h, c.nhwc));
    ASSERT_TRUE(h.ok()) << h.error().str();
    ax::Result<IOInfo> info = GetIOInfo(*h);
    ASSERT_TRUE(info.ok()) << info.error().str();
    EXPECT_EQ(info->Width, c.w);
    EXPECT_EQ(info->Height, c.h);
    EXPECT_EQ(info->Format, ax::AX_FORMAT_BGR888);
    EXPECT_EQ(info->Info->pInputs[0].eLayout, c.layout);
    // One byte per channel: 640 * 640 * 3 = 1228800 for the larger input.
    EXPECT_EQ(info->Info->pInputs[0].nSize, static_cast<AX_U32>(c.w * c.h * 3));
    ASSERT_EQ(info->Info->nOutputSize, c.outputs.size());
    for (size_t i = 0; i < c.outputs.size(); ++i) {
      const AX_JOINT_IOMETA_T& m = info->Info->pOutputs[i];
      EXPECT_EQ(std::vector<AX_S32>(m.pShape, m.pShape + m.nShapeSize), c.outputs[i]) << c.form << " " << i;
    }
  }
}

// A 640 x 640 B,G,R picture on field green with three patches, as an NPU image. The model reads a
// half-size picture, so its edges land within two pixels.
struct Scene {
  // Each entry is x, y, width, height, so the first patch covers x from 100 to 122 and y from 120
  // to 137. The patches lie far apart, so suppression cannot merge them.
  std::vector<cv::Rect> rects = {{100, 120, 22, 17}, {300, 300, 10, 40}, {500, 50, 20, 20}};
  // Runs parallel to `rects` and indexes both the colour table and the class names. The classes
  // must stay distinct, because the test looks a box up by its class name.
  std::vector<int> classes = {0, 1, 4};
};

// The caller owns the image and has to free it. EXPECT is used because an ASSERT cannot return
// from a function that yields a value.
ax::NodeFrame Picture(const Scene& s, int w = 640, int h = 640) {
  ax::Result<ax::NodeFrame> f = npu::GenCvImage(w, h, ax::AX_FORMAT_BGR888);
  EXPECT_TRUE(f.ok());
  const AX_NPU_CV_Image* image = sys::NpuImageOf(*f);
  // The matrix is a view on the image's memory, so drawing writes straight into what the model
  // will read. No step is passed, so rows are taken as w * 3 bytes without padding.
  cv::Mat bgr(h, w, CV_8UC3, image->pVir);
  bgr.setTo(cv::Scalar(60, 140, 80));
  for (size_t i = 0; i < s.rects.size(); ++i) cv::rectangle(bgr, s.rects[i], testkit::kColourBgr[s.classes[i]], -1);
  return *f;
}

TEST_F(JointTest, BothFormsFindTheColouredPatchesWithinTwoPixels) {
  for (const char* form : {"v5", "v8"}) {
    ax::Result<AX_JOINT_HANDLE> h = CreateHandle(Model(form));
    ASSERT_TRUE(h.ok()) << h.error().str();
    ax::Result<IOInfo> info = GetIOInfo(*h);
    ASSERT_TRUE(info.ok());
    ax::Result<AX_JOINT_EXECUTION_CONTEXT> ctx = CreateExecutionContextV2(*h);
    ASSERT_TRUE(ctx.ok()) << ctx.error().str();
    ax::Result<AX_JOINT_IO_T*> io = CreateIo(*info->Info);
    ASSERT_TRUE(io.ok()) << io.error().str();
    const std::string type = form == std::string("v8") ? "yolov8" : "yolov5";
    // The last argument is the class count and must equal the size of the class list given to the
    // decoder below, since both derive the length of a record from it.
    ax::Result<YoloLayout> layout = CheckOutputs(type, *info->Info, 640, 640, 6);
    ASSERT_TRUE(layout.ok()) << layout.error().str();

    const Scene scene;
    const ax::NodeFrame picture = Picture(scene);
    ASSERT_FALSE(joint::Run(*h, *ctx, **io, picture));
    ax::DetectResult result;
    result.LetterBoxWidth = result.LetterBoxHeight = 640;
    if (type == "yolov8") {
      Yolo8PostProcess(**io, *layout, 640, 640, 0.25f, 0.45f, testkit::kColourClasses, result);
    } else {
      Yolo5PostProcess(**io, *layout, 640, 640, 0.25f, 0.45f, testkit::kColourClasses, result);
    }
    // An exact count also proves that neighbouring cells firing on the same patch were suppressed
    // to a single box.
    ASSERT_EQ(result.Boxes.size(), scene.rects.size()) << form;
    for (size_t i = 0; i < scene.rects.size(); ++i) {
      const cv::Rect& r = scene.rects[i];
      // Boxes come back in score order, not scene order, so each patch is searched for by class.
      auto found = std::find_if(result.Boxes.begin(), result.Boxes.end(), [&](const ax::XYWHSC& b) {
        return b.ClassName == testkit::kColourClasses[scene.classes[i]];
      });
      ASSERT_NE(found, result.Boxes.end()) << form << " " << i;
      EXPECT_NEAR(found->Rect.MinX, r.x, 2) << form << " " << i;
      EXPECT_NEAR(found->Rect.MinY, r.y, 2) << form << " " << i;
      EXPECT_NEAR(found->Rect.MaxX, r.x + r.width, 2) << form << " " << i;
      EXPECT_NEAR(found->Rect.MaxY, r.y + r.height, 2) << form << " " << i;
    }
    ASSERT_FALSE(npu::FreeCvImage(*sys::NpuImageOf(picture)));
  }
}

TEST_F(JointTest, AFrameOfBytesLeavesTheInputWhereTheLastRunPointedIt) {
  ax::Result<AX_JOINT_HANDLE> h = CreateHandle(Model("v8"));
  ASSERT_TRUE(h.ok());
  ax::Result<IOInfo> info = GetIOInfo(*h);
  ax::Result<AX_JOINT_EXECUTION_CONTEXT> ctx = CreateExecutionContextV2(*h);
  ax::Result<AX_JOINT_IO_T*> io = CreateIo(*info->Info);
  ASSERT_TRUE(io.ok());
  const ax::NodeFrame picture = Picture(Scene());
  ASSERT_FALSE(joint::Run(*h, *ctx, **io, picture));
  // Run keeps the address in 32 bits, so the expected value is narrowed in the same way.
  const AX_U32 phy = (*io)->pInputs[0].phyAddr;
  EXPECT_EQ(phy, static_cast<AX_U32>(sys::NpuImageOf(picture)->pPhy));
  ax::NodeFrame bytes;
  bytes.Type = ax::NodeFrameBytes;
  // A frame of bytes matches neither picture kind, so this run succeeds on the picture still
  // attached to the record.
  ASSERT_FALSE(joint::Run(*h, *ctx, **io, bytes));
  EXPECT_EQ((*io)->pInputs[0].phyAddr, phy);

  // Memory the SDK does not know is refused, not read.
  std::vector<uint8_t> foreign(640 * 640 * 3);
  (*io)->pInputs[0].phyAddr = 0;
  (*io)->pInputs[0].pVirAddr = foreign.data();
  // The bytes frame is used again on purpose: a picture frame would replace the foreign address
  // before the SDK saw it.
  const ax::Error e = joint::Run(*h, *ctx, **io, bytes);
  EXPECT_EQ(e.str(), "JOINT 0x800C000C");
}

}  // namespace
}  // namespace joint
