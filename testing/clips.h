// Generated test media, made by Debian's ffmpeg from its test patterns once per build tree and
// kept there (one cache for every test program and benchmark, so programs running side by side
// share it): encoded clips as files, Annex-B streams split into access units, and the source
// frames a clip was made from, for PSNR against what our code decodes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "libs/videopacket/annexb.h"
#include "testing/run.h"
#include "testing/temp_dir.h"

namespace testkit {

constexpr const char* kSystemFFmpeg = "/usr/bin/ffmpeg";

// Where the made media are kept (in the build tree).
std::filesystem::path ClipCache();

// Runs Debian's ffmpeg quietly with `args` to its end; true on exit status 0 (ffmpeg's errors
// then go to standard error).
bool RunFFmpeg(const std::vector<std::string>& args);

// What a generated clip shows and how it is encoded. A field at its "default" value passes
// nothing to ffmpeg, which then takes its own. The defaults are the clip of the short Clip below.
struct ClipSpec {
  std::string pattern = "testsrc2";  // ffmpeg's lavfi source, with options of its own ("color=c=0x606060")
  std::string size = "1280x720";
  int rate = 30;  // frames per second; 0: the source's default (25)
  // In place of the pattern, size and source rate: ffmpeg's input options ending in "-i" and a
  // file of the test's own (`rate` is then the output's, 0: the input's).
  std::vector<std::string> input;
  double seconds = 2;                   // the length, when `frames` is 0; 0 (with `frames` 0): the whole input
  int frames = 0;                       // the length in frames
  std::string filter;                   // a video filter on the way (ffmpeg's -vf); empty: none
  std::string codec = "libx264";        // empty: the container's default (a picture's)
  std::string ext = "mp4";              // the container: "mp4", "h264", "hevc", "jpg", "png"
  std::string preset = "ultrafast";     // empty: default
  int gop = 30;                         // frames from one key frame to the next; 0: default
  int bframes = 0;                      // -1: default
  int quality = 0;                      // ffmpeg's -q:v (a JPEG's: 2 best to 31); 0: default
  int crf = -1;                         // x264's constant rate factor; -1: default
  std::string pixelFormat = "yuv420p";  // empty: default
  bool delimiters = true;               // "h264": access unit delimiters before every picture
};

// The clip of a pattern `want` (no `input`), made once per build tree. Its path, or empty (with
// the reason on standard error) when ffmpeg failed.
std::string Clip(const ClipSpec& want);

// The clip of `want` made at `path` (every time: its input may change between runs); false, with
// the reason on standard error, when ffmpeg failed.
bool MakeClip(const ClipSpec& want, const std::filesystem::path& path);

// A clip of testsrc2 at `size` ("1280x720"), 30 fps, `seconds` long, encoded with `codec`
// ("libx264" or "libx265") with a key frame every 30 frames and no B-frames; the extension picks
// the container ("mp4", or the elementary streams "h264", which then carries access unit
// delimiters, and "hevc").
std::string Clip(const std::string& size, double seconds, const std::string& codec, const std::string& ext = "mp4");

// One picture of `pattern` at `size`, in the format of `ext` ("jpg", "png") at ffmpeg's -q:v
// `quality` (0: its default), as Clip makes it.
std::string Picture(const std::string& size, const std::string& ext = "jpg", int quality = 0,
                    const std::string& pattern = "testsrc2");

struct StreamSpec {
  videopacket::Codec codec = videopacket::Codec::kH264;
  int width = 640;
  int height = 360;
  int fps = 30;
  int gop = 30;  // frames from one key frame to the next
  double seconds = 3;
  int qp = -1;    // constant quantiser (0 = lossless); -1: the encoder default
  int noise = 0;  // strength of a fixed noise pattern over the picture (0 to 100): large key frames
};

// One encoded access unit, start codes included.
struct AccessUnit {
  std::vector<uint8_t> bytes;
  bool key = false;
};

// The stream of `want` from testsrc2, encoded without B-frames, split into access units. Empty
// with `error` set when ffmpeg failed.
std::vector<AccessUnit> Stream(const StreamSpec& want, std::string* error);

// The units with the parameter sets taken out of every one but the first: a stream whose key
// pictures come without them, which a client joining late has to be given.
void KeepParameterSetsInTheFirstOnly(std::vector<AccessUnit>& units, videopacket::Codec codec);

// Milliseconds of frame `index` at `fps`, rounded: 0, 33, 67, 100... at 30 fps.
int64_t FrameStampMs(int64_t index, int fps);

// Packed NV12 frames, scaled to outWidth x outHeight, read one by one from an ffmpeg child
// reading `input` (ffmpeg's input options and "-i" with its input). Used from one thread.
class SourceFrames {
 public:
  SourceFrames(const std::vector<std::string>& input, int outWidth, int outHeight, int frames);
  // The frames of testsrc2 made at `size`: the source a clip was encoded from.
  SourceFrames(const std::string& size, int outWidth, int outHeight, int frames);
  ~SourceFrames();
  SourceFrames(const SourceFrames&) = delete;
  SourceFrames& operator=(const SourceFrames&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The next frame; empty at the end.
  std::vector<uint8_t> Next();

 private:
  size_t bytes_;
  Process child_;
  int fd_ = -1;
};

// A working directory of the test's own (see WorkDir) holding "./ffmpeg" as a link to Debian's
// ffmpeg, for code that runs the ffmpeg beside it.
class FFmpegWorkDir : public WorkDir {
 public:
  explicit FFmpegWorkDir(bool linkFFmpeg = true);
};

}  // namespace testkit
