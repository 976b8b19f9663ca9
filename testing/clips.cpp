/*
 * Makes test media by running ffmpeg as a child process and returns file paths, access units or
 * raw frames. Clip and Stream turn a spec into arguments and a cache file name, then go through
 * MakeOnce, which runs ffmpeg only when that file does not exist. MakeClip deletes its target
 * first, so the same path makes it afresh. SourceFrames uses no file and reads pixels from the
 * child's pipe. An existing cache file is taken as it is, so whatever changes a clip's content has
 * to change its name too.
 */
#include "testing/clips.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace testkit {
namespace {

// Text beyond 255 characters is cut off silently. Arguments go to snprintf unchecked, so strings
// must be passed as c_str() and integers must match their format.
std::string Format(const char* format, auto... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// Makes `path` by running ffmpeg with `args` then the output file, unless it is there already.
// Made under a name of its own and renamed into place, so a maker running beside never sees half.
bool MakeOnce(const std::filesystem::path& path, std::vector<std::string> args, std::string* error) {
  // The error_code overloads keep file system failures from throwing. A folder that could not be
  // created shows up as ffmpeg failing to write.
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return true;
  std::filesystem::create_directories(path.parent_path(), ec);
  // The extension stays last: ffmpeg picks the container by it.
  const std::filesystem::path part =
      path.parent_path() / (path.stem().string() + Format(".%d.part", getpid()) + path.extension().string());
  // With -nostdin ffmpeg leaves the test's input alone; -y lets it overwrite a part file left by
  // an earlier process with the same pid.
  std::vector<std::string> argv = {kSystemFFmpeg, "-hide_banner", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  // For a target clip.mp4 and pid 42 this is clip.42.part.mp4.
  argv.push_back(part.string());
  const RunResult made = Run(argv, std::chrono::seconds(120));
  if (made.status != 0) {
    *error = "making " + path.filename().string() + ": ffmpeg failed: " + made.err;
    std::filesystem::remove(part, ec);
    return false;
  }
  // Both names are in one folder, so the rename is atomic. If two processes made the same clip,
  // the later one replaces the earlier one's file, and a reader that has it open keeps the old
  // content.
  std::filesystem::rename(part, path, ec);
  return !ec;
}

}  // namespace

std::filesystem::path ClipCache() { return TESTKIT_CLIP_CACHE; }

bool RunFFmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kSystemFFmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = Run(argv, std::chrono::seconds(120));
  if (r.status != 0)
    std::fprintf(stderr, "ffmpeg failed (%s): %s\n", r.timedOut ? "timed out" : "status", r.err.c_str());
  return r.status == 0;
}

namespace {

// ffmpeg's arguments that make the clip of `want` (the output file follows).
std::vector<std::string> ClipArgs(const ClipSpec& want) {
  std::vector<std::string> args = want.input;
  if (want.input.empty()) {
    // A lavfi source's first option follows '=', later ones ':'. So "testsrc2" becomes
    // "testsrc2=size=1280x720", while "color=c=0x606060" becomes "color=c=0x606060:size=1280x720".
    std::string source = want.pattern + (want.pattern.find('=') == std::string::npos ? "=" : ":") + "size=" + want.size;
    if (want.rate > 0) source += Format(":rate=%d", want.rate);
    args = {"-f", "lavfi", "-i", source};
  } else if (want.rate > 0) {
    // Placed after the input, where ffmpeg reads -r as the output's rate.
    args.insert(args.end(), {"-r", std::to_string(want.rate)});
  }
  // A frame count wins over a length in seconds.
  if (want.frames > 0) {
    args.insert(args.end(), {"-frames:v", std::to_string(want.frames)});
  } else if (want.seconds > 0) {
    args.insert(args.end(), {"-t", std::to_string(want.seconds)});
  }
  if (!want.filter.empty()) args.insert(args.end(), {"-vf", want.filter});
  if (!want.codec.empty()) args.insert(args.end(), {"-c:v", want.codec});
  if (!want.preset.empty()) args.insert(args.end(), {"-preset", want.preset});
  if (want.gop > 0) args.insert(args.end(), {"-g", std::to_string(want.gop)});
  // Tested with >= 0 because 0 is a real setting (no B-frames), as it is for crf below; -1 leaves
  // the option out.
  if (want.bframes >= 0) args.insert(args.end(), {"-bf", std::to_string(want.bframes)});
  if (want.quality > 0) args.insert(args.end(), {"-q:v", std::to_string(want.quality)});
  if (want.crf >= 0) args.insert(args.end(), {"-crf", std::to_string(want.crf)});
  if (!want.pixelFormat.empty()) args.insert(args.end(), {"-pix_fmt", want.pixelFormat});
  // x265 prints through a logger of its own, which ffmpeg's -v does not quieten.
  if (want.codec == "libx265") args.insert(args.end(), {"-x265-params", "log-level=error"});
  if (want.ext == "h264" && want.delimiters) args.insert(args.end(), {"-bsf:v", "h264_metadata=aud=insert"});
  return args;
}

// FNV-1a over the arguments: a clip's name in the cache changes with anything that makes it.
uint64_t ArgsHash(const std::vector<std::string>& args) {
  uint64_t h = 14695981039346656037ull;
  for (const std::string& a : args) {
    // The added zero byte marks where an argument ends, so {"ab", "c"} and {"a", "bc"} hash
    // differently. The cast keeps bytes from 0x80 up from being sign-extended where char is
    // signed.
    for (const char c : a + '\0') h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  }
  return h;
}

}  // namespace

std::string Clip(const ClipSpec& want) {
  // The cache name depends on the arguments alone, so new content in an input file of the same
  // name would go unnoticed.
  if (!want.input.empty()) {
    std::fprintf(stderr, "a clip of the test's own input is made by MakeClip, not kept\n");
    return "";
  }
  const std::vector<std::string> args = ClipArgs(want);
  // Only a readable prefix: "color=c=0x606060" gives "color", and a pattern without '=' stays
  // whole. The options still count, through the hash.
  const std::string pattern = want.pattern.substr(0, want.pattern.find('='));
  const std::filesystem::path path =
      ClipCache() / Format("%s_%s_%016llx.%s", pattern.c_str(), want.size.c_str(),
                           static_cast<unsigned long long>(ArgsHash(args)), want.ext.c_str());
  std::string error;
  if (MakeOnce(path, args, &error)) return path.string();
  std::fprintf(stderr, "%s\n", error.c_str());
  return "";
}

bool MakeClip(const ClipSpec& want, const std::filesystem::path& path) {
  std::error_code ec;
  // Without this MakeOnce would find the previous clip and return it.
  std::filesystem::remove(path, ec);
  std::string error;
  if (MakeOnce(path, ClipArgs(want), &error)) return true;
  std::fprintf(stderr, "%s\n", error.c_str());
  return false;
}

std::string Clip(const std::string& size, double seconds, const std::string& codec, const std::string& ext) {
  return Clip(ClipSpec{.size = size, .seconds = seconds, .codec = codec, .ext = ext});
}

std::string Picture(const std::string& size, const std::string& ext, int quality, const std::string& pattern) {
  return Clip(ClipSpec{.pattern = pattern,
                       .size = size,
                       .rate = 0,
                       .frames = 1,
                       .codec = "",
                       .ext = ext,
                       .preset = "",
                       .gop = 0,
                       .bframes = -1,
                       .quality = quality,
                       .pixelFormat = ""});
}

void KeepParameterSetsInTheFirstOnly(std::vector<AccessUnit>& units, videopacket::Codec codec) {
  for (size_t i = 1; i < units.size(); ++i) {
    // Built apart from the unit, because the offsets found by FindNals refer to the old bytes
    // until the loop ends.
    std::vector<uint8_t> stripped;
    for (const videopacket::Nal& nal : videopacket::FindNals(units[i].bytes, codec)) {
      if (videopacket::IsParameterSet(nal.type, codec)) continue;
      stripped.insert(stripped.end(), {0, 0, 0, 1});
      stripped.insert(stripped.end(), units[i].bytes.begin() + static_cast<std::ptrdiff_t>(nal.offset),
                      units[i].bytes.begin() + static_cast<std::ptrdiff_t>(nal.offset + nal.size));
    }
    units[i].bytes = std::move(stripped);
  }
}

// Adding half the divisor rounds to nearest: frame 2 at 30 fps is (2000 + 15) / 30 = 67, where
// plain division gives 66. Working from the index keeps rounding errors from adding up. Expects
// index >= 0 and fps > 0.
int64_t FrameStampMs(int64_t index, int fps) { return (index * 1000 + fps / 2) / fps; }

namespace {

// ffmpeg's arguments that encode `want` (the output file follows).
std::vector<std::string> EncodeArgs(const StreamSpec& want) {
  const std::string source = Format("testsrc2=size=%dx%d:rate=%d", want.width, want.height, want.fps);
  std::vector<std::string> args = {"-f", "lavfi", "-i", source, "-t", Format("%.3f", want.seconds)};
  if (want.noise > 0) args.insert(args.end(), {"-vf", Format("noise=alls=%d", want.noise)});
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-bf", "0", "-g", std::to_string(want.gop)});
  if (want.codec == videopacket::Codec::kH264) {
    // Scene cut detection is off, so key frames come exactly `gop` frames apart.
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-sc_threshold", "0"});
    if (want.qp >= 0) args.insert(args.end(), {"-qp", std::to_string(want.qp)});
    args.insert(args.end(), {"-f", "h264"});
  } else {
    // x265 takes these settings through its own parameter string. Equal keyint and min-keyint fix
    // the key frame distance, and repeat-headers writes the parameter sets before every key frame.
    std::string params =
        Format("keyint=%d:min-keyint=%d:scenecut=0:bframes=0:repeat-headers=1:log-level=error", want.gop, want.gop);
    if (want.qp >= 0) params += Format(":qp=%d", want.qp);
    args.insert(args.end(), {"-c:v", "libx265", "-preset", "veryfast", "-x265-params", params, "-f", "hevc"});
  }
  return args;
}

}  // namespace

std::vector<AccessUnit> Stream(const StreamSpec& want, std::string* error) {
  const bool h264 = want.codec == videopacket::Codec::kH264;
  // The name spells out the spec's fields, not the arguments: a file made with different fixed
  // options in EncodeArgs still matches.
  const std::filesystem::path path =
      ClipCache() / Format("%s_%dx%d_%d_g%d_%.2fs_q%d_n%d.%s", h264 ? "h264" : "h265", want.width, want.height,
                           want.fps, want.gop, want.seconds, want.qp, want.noise, h264 ? "264" : "265");
  if (!MakeOnce(path, EncodeArgs(want), error)) return {};

  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<AccessUnit> units;
  for (std::span<const uint8_t> au : videopacket::SplitAccessUnits(bytes, want.codec)) {
    // Copies each span, since it views `bytes`, which ends with this function.
    units.push_back({{au.begin(), au.end()}, videopacket::IsKeyFrame(au, want.codec)});
  }
  if (units.empty()) *error = "no access units in " + path.string();
  return units;
}

// An NV12 frame is a full-size luma plane and half as many chroma bytes: 1280x720 gives 1382400.
SourceFrames::SourceFrames(const std::vector<std::string>& input, int outWidth, int outHeight, int frames)
    : bytes_(static_cast<size_t>(outWidth) * outHeight * 3 / 2) {
  std::vector<std::string> argv{kSystemFFmpeg, "-hide_banner", "-loglevel", "error", "-nostdin"};
  argv.insert(argv.end(), input.begin(), input.end());
  argv.insert(argv.end(), {"-frames:v", std::to_string(frames), "-f", "rawvideo", "-pix_fmt", "nv12", "-s",
                           std::to_string(outWidth) + "x" + std::to_string(outHeight), "-"});
  int fds[2];
  // O_CLOEXEC keeps other child processes from inheriting the write end, which would hold back the
  // end of the stream. On failure fd_ stays -1 and ok() is false.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::string error;
  // Its errors go to the test's standard error, where a failing test shows them.
  if (child_.Start(argv, {.out = fds[1], .err = STDERR_FILENO}, &error)) {
    fd_ = fds[0];
  } else {
    std::fprintf(stderr, "%s\n", error.c_str());
    close(fds[0]);
  }
  // Closed whether or not the child started: while this process held a write end, read would block
  // after the last frame instead of returning 0.
  close(fds[1]);
}

SourceFrames::SourceFrames(const std::string& size, int outWidth, int outHeight, int frames)
    : SourceFrames({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30"}, outWidth, outHeight, frames) {}

SourceFrames::~SourceFrames() {
  // Killed first, since a child with unread frames may be blocked writing to the full pipe.
  child_.Kill();
  if (fd_ >= 0) close(fd_);
}

std::vector<uint8_t> SourceFrames::Next() {
  if (fd_ < 0) return {};
  std::vector<uint8_t> frame(bytes_);
  size_t got = 0;
  while (got < bytes_) {
    // A pipe hands over less than a large frame at a time, so reads are added up until the frame
    // is full.
    const ssize_t n = read(fd_, frame.data() + got, bytes_ - got);
    // The end of the stream and a read error look the same to the caller, and a frame cut short is
    // dropped.
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  return frame;
}

FFmpegWorkDir::FFmpegWorkDir(bool linkFFmpeg) : WorkDir("ffmpeg-work") {
  std::error_code ignored;
  // A failed link is not reported here; it shows when the code under test runs ./ffmpeg.
  if (linkFFmpeg && ok()) std::filesystem::create_symlink(kSystemFFmpeg, path() / "ffmpeg", ignored);
}

}  // namespace testkit
