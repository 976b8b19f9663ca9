/*
 * Runs external programs under a deadline and uses that to produce encoded test streams, which are
 * cached on disk. Stream derives a file name from the spec, and only when that file does not exist
 * does it have EncodeCommand build an ffmpeg command line for Run. It then reads the file back and
 * splits it, so cached and new streams take the same path. Failures come back as values: a status
 * of -1 from Run, an empty list with a message from Stream.
 */
#include "platform/testmedia/testmedia.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "common/format.h"

extern char** environ;

namespace testmedia {
namespace {

std::filesystem::path CacheDir() { return TESTMEDIA_CACHE_DIR; }

}  // namespace

// Spawns the program, collects both outputs until they close, then reaps it; one deadline covers
// both phases. `argv` must hold at least the program's name.
RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  RunResult result;
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on its standard
  // outputs do not inherit the flag and stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which outlive the spawn call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write ends, or the reads below would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts the outputs still open; a failed spawn starts at zero and skips the loop, as there is
  // no process to read from or kill.
  int open = rc == 0 ? 2 : 0;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // Both pipes are watched together, because a child blocked on a full error pipe would never
    // finish its standard output. An interrupted poll leaves revents at zero, and the loop goes
    // round again with the time that is left.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up without data is reported as POLLHUP,
      // and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so a finished pipe no longer wakes it; the descriptor
        // itself is closed after the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  if (rc != 0) return result;
  // Both outputs closed: the program is ending, or closed them and runs on; wait until the
  // deadline, then kill it.
  int status = 0;
  for (;;) {
    // After a kill the wait may block, since the process is sure to end; before that it must not,
    // or the deadline could not be checked.
    const pid_t done = waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return result;
    if (!result.timedOut && std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
    } else if (!result.timedOut) {
      usleep(2000);
    }
  }
  // A program ended by a signal has no exit status, so the result keeps its -1.
  if (!result.timedOut && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "media-test-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself. On failure path_ stays empty, which the
  // destructor takes as nothing to remove.
  if (mkdtemp(pattern.data())) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// Adding half of `fps` before the division rounds to nearest: frame 1 at 60 fps gives 1030 / 60 =
// 17, where plain division would give 16. `fps` must not be zero.
int64_t FrameStampMs(int64_t index, int fps) { return (index * 1000 + fps / 2) / fps; }

namespace {

// The ffmpeg command that encodes `want` into `out`.
std::vector<std::string> EncodeCommand(const StreamSpec& want, const std::string& out) {
  const std::string source = common::Sprintf("testsrc2=size=%dx%d:rate=%d", want.width, want.height, want.fps);
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), {"-f", "lavfi", "-i", source, "-t", common::Sprintf("%.3f", want.seconds)});
  if (want.noise > 0) argv.insert(argv.end(), {"-vf", common::Sprintf("noise=alls=%d", want.noise)});
  argv.insert(argv.end(), {"-pix_fmt", "yuv420p", "-bf", "0", "-g", std::to_string(want.gop)});
  if (want.codec == videopacket::Codec::kH264) {
    // Scene-cut detection is off so that it adds no key frames between those set by `gop`; the
    // x265 branch does the same with scenecut=0.
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "veryfast", "-sc_threshold", "0"});
    if (want.qp >= 0) argv.insert(argv.end(), {"-qp", std::to_string(want.qp)});
    // The format is named outright because the output file ends in .part, from which ffmpeg could
    // not tell it.
    argv.insert(argv.end(), {"-f", "h264", out});
  } else {
    std::string params = common::Sprintf(
        "keyint=%d:min-keyint=%d:scenecut=0:bframes=0:repeat-headers=1:log-level=error", want.gop, want.gop);
    if (want.qp >= 0) params += common::Sprintf(":qp=%d", want.qp);
    argv.insert(argv.end(), {"-c:v", "libx265", "-preset", "veryfast", "-x265-params", params, "-f", "hevc", out});
  }
  return argv;
}

}  // namespace

std::vector<AccessUnit> Stream(const StreamSpec& want, std::string* error) {
  const bool h264 = want.codec == videopacket::Codec::kH264;
  // The default spec gives h264_640x360_30_g30_3.00s_q-1_n0.264. The fixed encoder options are not
  // part of the name, so files already cached stay in use when EncodeCommand changes.
  const std::string name =
      common::Sprintf("%s_%dx%d_%d_g%d_%.2fs_q%d_n%d.%s", h264 ? "h264" : "h265", want.width, want.height, want.fps,
                      want.gop, want.seconds, want.qp, want.noise, h264 ? "264" : "265");
  const std::filesystem::path path = CacheDir() / name;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    std::filesystem::create_directories(CacheDir(), ec);
    // Made under a name of its own and renamed into place, so a parallel maker never sees half.
    const std::filesystem::path part = path.string() + common::Sprintf(".%d.part", getpid());
    const RunResult made = Run(EncodeCommand(want, part.string()), std::chrono::seconds(120));
    // This also covers an ffmpeg that could not start or ran out of time, as both leave the status
    // at -1.
    if (made.status != 0) {
      *error = "ffmpeg failed: " + made.err;
      std::filesystem::remove(part, ec);
      return {};
    }
    std::filesystem::rename(part, path, ec);
  }

  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<AccessUnit> units;
  for (std::span<const uint8_t> au : videopacket::SplitAccessUnits(bytes, want.codec)) {
    // The spans do not own their bytes, so each unit gets a copy that outlives this function.
    units.push_back({{au.begin(), au.end()}, videopacket::IsKeyFrame(au, want.codec)});
  }
  if (units.empty()) *error = "no access units in " + path.string();
  return units;
}

}  // namespace testmedia
