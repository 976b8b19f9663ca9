// The stand-in encoder beside the programs it stands for. H.264: 60 raw 1280x720 pictures
// through the SDK's encoder channel (CBR 2 Mbit/s, GOP 60, no B-frames, ultrafast, zero
// latency) and through `ffmpeg -c:v libx264` with the same settings reading the same pictures
// from a file. JPEG: one picture through a JPEG channel and through `cjpeg` at the same quality.
// Both references run as child processes, so their times include a process start; inputs are
// written before the timed region. Prints ours / reference at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ax_sys_api.h"
#include "ax_test.h"
#include "testing/ratio_reporter.h"
#include "testing/run.h"
#include "testing/temp_dir.h"
#include "visiond/ax/venc/venc.h"

namespace {

// Encodes the same synthetic pictures in process through Channel and in child processes through
// Spawn, and compares the times. TheInputs builds the pictures once, keeping them in memory for
// Channel and in files for the command-line tools. Channel resets the SDK's global state when it
// is made and when it is destroyed, so only one may exist at a time. The names registered in main
// are also the keys its ratios are looked up by, so the two must be changed together.
constexpr int kW = 1280, kH = 720, kPictures = 60, kKbps = 2000, kJpegQuality = 90;

struct Inputs {
  std::filesystem::path dir;               // in a scratch folder removed at exit
  std::vector<std::vector<uint8_t>> nv12;  // kPictures raw pictures
  std::string yuvPath, ppmPath;
};

Inputs& TheInputs() {
  // A static of its own, so the folder and its files outlast every benchmark run and go only at
  // program exit.
  static const testkit::TempDir scratch("bench-venc");
  static Inputs in = [] {
    Inputs i;
    i.dir = scratch.path();
    // The margin of 256 leaves room for the window that slides over the texture: at the last
    // picture, t = 59, its corner is at (118, 59).
    cv::Mat texture(kH + 256, kW + 256, CV_8UC3);
    // The fixed seed gives the same pictures on every run. The blur below ties neighbouring pixels
    // together, as pure noise would hardly compress.
    cv::RNG rng(3);
    rng.fill(texture, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(texture, texture, {0, 0}, 1.5);
    i.yuvPath = (i.dir / "in.nv12").string();
    std::ofstream yuv(i.yuvPath, std::ios::binary);
    for (int t = 0; t < kPictures; ++t) {
      cv::Mat bgr = texture(cv::Rect(2 * t, t, kW, kH)).clone();
      // The first picture is also saved in colour for cjpeg, so both JPEG benchmarks encode the
      // same scene.
      if (t == 0) {
        i.ppmPath = (i.dir / "in.ppm").string();
        cv::imwrite(i.ppmPath, bgr);
      }
      cv::Mat i420;
      cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
      std::vector<uint8_t> p(kW * kH * 3 / 2);
      std::memcpy(p.data(), i420.data, kW * kH);
      // I420 holds the 921600 luma bytes, then 230400 of U, then 230400 of V, while NV12 wants U
      // and V in turn. The loop therefore puts u[k] at 921600 + 2k and the V byte, 230400 further
      // on in the source, right after it.
      const uint8_t* u = i420.data + kW * kH;
      for (int k = 0; k < kW * kH / 4; ++k) {
        p[kW * kH + 2 * k] = u[k];
        p[kW * kH + 2 * k + 1] = u[kW * kH / 4 + k];
      }
      // Pictures follow each other with no header, 1382400 bytes each, which is how the rawvideo
      // reader splits them.
      yuv.write(reinterpret_cast<const char*>(p.data()), p.size());
      i.nv12.push_back(std::move(p));
    }
    // The stream is closed as the lambda returns, so the file is complete before a child process
    // opens it.
    return i;
  }();
  return in;
}

bool Spawn(const std::vector<std::string>& args) { return testkit::Run(args).status == 0; }

// A channel of the type fed from a pool of the raw pictures.
class Channel {
 public:
  // The SDK and the encoder module are initialised before the channel is created. The pool comes
  // last and its blocks hold exactly one NV12 picture.
  explicit Channel(const char* type) {
    AX_TEST_Reset();
    AX_SYS_Init();
    venc::Init();
    ax::Config cfg;
    cfg.Type = type;
    cfg.RcMode = "cbr";
    cfg.Bitrate = kKbps;
    cfg.Framerate = 30;
    cfg.Width = kW;
    cfg.Height = kH;
    venc::CreateChn(0, false, cfg);
    venc::StartRecvFrame(0, -1);
    AX_POOL_CONFIG_T c{};
    c.BlkSize = kW * kH * 3 / 2;
    c.BlkCnt = 2;
    pool_ = AX_POOL_CreatePool(&c);
  }
  ~Channel() { AX_TEST_Reset(); }

  // Sends one picture and fetches one packet before returning. The result is the packet's length,
  // or 0 if none could be fetched. The input must be a full kW x kH NV12 picture.
  int Encode(const std::vector<uint8_t>& nv12) {
    AX_VIDEO_FRAME_T f{};
    f.u32Width = kW;
    f.u32Height = kH;
    f.enImgFormat = AX_FORMAT_YUV420_SEMIPLANAR;
    // The pitch equals the width, so the packed picture can be copied in one piece, with the
    // chroma directly after the luma.
    f.u32PicStride[0] = kW;
    f.u32BlkId[0] = AX_POOL_GetBlock(pool_, nv12.size(), nullptr);
    void* px = AX_POOL_GetBlockVirAddr(f.u32BlkId[0]);
    std::memcpy(px, nv12.data(), nv12.size());
    f.u64VirAddr[0] = reinterpret_cast<uintptr_t>(px);
    ax::NodeFrame node;
    node.Type = ax::NodeFrameVideo;
    node.Frame = &f;
    venc::SendFrame(0, node);
    // Gives up this call's hold on the block; otherwise the pool of two would run out after a few
    // pictures.
    AX_POOL_ReleaseBlock(f.u32BlkId[0]);
    ax::Result<venc::Packet> p = venc::GetStream(0, buf_);
    return p.ok() ? p->Len : 0;
  }

 private:
  AX_POOL pool_ = 0;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(1 << 20);
};

// One iteration is all 60 pictures, to match one ffmpeg run. The channel is made outside the loop,
// so its set-up is not timed and its state carries over between iterations.
void OursH264(benchmark::State& state) {
  const Inputs& in = TheInputs();
  Channel ch("h264");
  for (auto _ : state) {
    for (const auto& p : in.nv12) benchmark::DoNotOptimize(ch.Encode(p));
  }
}

void FfmpegX264(benchmark::State& state) {
  const Inputs& in = TheInputs();
  const std::string out = (in.dir / "out.h264").string(), rate = std::to_string(kKbps) + "k";
  for (auto _ : state) {
    // The options before -i describe the headerless input. Using the 2000k rate as the target, the
    // maximum and the buffer size gives a constant rate with a one-second buffer, and -y lets
    // later iterations overwrite the output.
    if (!Spawn({"ffmpeg",
                "-y",
                "-v",
                "error",
                "-f",
                "rawvideo",
                "-pix_fmt",
                "nv12",
                "-s",
                "1280x720",
                "-r",
                "30",
                "-i",
                in.yuvPath,
                "-c:v",
                "libx264",
                "-preset",
                "ultrafast",
                "-tune",
                "zerolatency",
                "-x264-params",
                "scenecut=0:sliced-threads=1",
                "-threads",
                "4",
                "-b:v",
                rate,
                "-maxrate",
                rate,
                "-bufsize",
                rate,
                "-g",
                "60",
                "-bf",
                "0",
                "-f",
                "h264",
                out})) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
}

void OursJpeg(benchmark::State& state) {
  const Inputs& in = TheInputs();
  Channel ch("jpeg");
  for (auto _ : state) benchmark::DoNotOptimize(ch.Encode(in.nv12[0]));
}

// Starts from the RGB file, so its time includes reading it and converting the colours, whereas
// the channel is given NV12 already in memory.
void Cjpeg(benchmark::State& state) {
  const Inputs& in = TheInputs();
  const std::string out = (in.dir / "out.jpg").string();
  for (auto _ : state) {
    if (!Spawn({"cjpeg", "-quality", std::to_string(kJpegQuality), "-outfile", out, in.ppmPath})) {
      state.SkipWithError("cjpeg failed (libjpeg-turbo-progs missing?)");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("h264 60 pictures/stand-in encoder", OursH264)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("h264 60 pictures/ffmpeg libx264", FfmpegX264)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("jpeg 1 picture/stand-in encoder", OursJpeg)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("jpeg 1 picture/cjpeg", Cjpeg)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  testkit::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* name, const std::string& ours, const std::string& ref) {
    // Prints nothing unless the ratio is positive, so a pair without a usable result, such as one
    // left out by a filter, gives no line.
    if (const double r = reporter.Ratio(ours, ref); r > 0) std::printf("  %-10s stand-in / reference %.2f\n", name, r);
  };
  std::printf("\nratios (time / time):\n");
  ratio("h264", "h264 60 pictures/stand-in encoder", "h264 60 pictures/ffmpeg libx264");
  ratio("jpeg", "jpeg 1 picture/stand-in encoder", "jpeg 1 picture/cjpeg");
  benchmark::Shutdown();
  return 0;
}
