#include "visiond/flow/node/jpgseq.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "common/align.h"
#include "common/device_file.h"
#include "common/log.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/ax/sys/views.h"
#include "visiond/ax/vdec/vdec.h"
#include "visiond/flow/node/jpeg_header.h"

namespace node {
namespace {

// An empty folder played in a loop is looked at again after this, not in a busy loop.
constexpr auto kEmptyFolderPause = std::chrono::milliseconds(100);

// The names in `dir` other than "." and "..", in lexical (byte) order.
ax::Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return ax::Errorf("open %s: %s", dir.c_str(), std::strerror(errno));
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the file into buf, stopping at its end or when buf is full; answers the bytes read.
ax::Result<size_t> ReadUpTo(const std::string& path, uint8_t* buf, size_t size) {
  // The walker's check of the name is long past: a FIFO or device swapped in meanwhile is refused
  // on the open descriptor itself, without blocking. Links to pictures are part of the folder.
  const int fd = common::OpenRegularFile(path, O_RDONLY, 0, common::Links::kFollow);
  if (fd < 0) return ax::Errorf("open %s: %s", path.c_str(), std::strerror(errno));
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close(fd);
      return ax::Errorf("read %s: %s", path.c_str(), std::strerror(e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got;
}

}  // namespace

Jpgseq::Jpgseq(std::string dir, std::chrono::nanoseconds interval, bool loop)
    : SourceNode("Jpgseq", ax::AX_ID_MIN), dir_(std::move(dir)), interval_(interval), loop_(loop) {}

Jpgseq::~Jpgseq() {
  Close();
  if (walker_.joinable()) walker_.join();
  if (buf_) sys::MemFree(cmm_);
}

void Jpgseq::Unlock() {
  walker_.request_stop();
  nextCh_.Close();
}

ax::Result<std::unique_ptr<Jpgseq>> NewJpgseq(const std::string& dir, std::chrono::nanoseconds interval, bool loop) {
  std::unique_ptr<Jpgseq> n(new Jpgseq(dir, interval, loop));
  ax::Result<ax::Cmm> cmm = sys::MemAlloc(kJpgseqReadBytes);
  if (!cmm.ok()) return cmm.error();
  n->cmm_ = *cmm;
  n->buf_ = static_cast<uint8_t*>(cmm->VirAddr);
  n->walker_ = std::jthread([p = n.get()](std::stop_token stop) { p->Walk(stop); });
  return n;
}

void Jpgseq::Walk(std::stop_token stop) {
  do {
    bool any = false;
    if (!WalkFolder(dir_, stop, any)) return;
    if (!any && !flow::SleepFor(stop, std::max<std::chrono::nanoseconds>(interval_, kEmptyFolderPause))) return;
  } while (loop_);
  // Without loop the source has nothing more: GetFrame waits until the node ends.
}

void Jpgseq::Log(const std::string& text) {
  for (const std::string& line : walkLog_.Failed(text)) {
    LOGF("[%s] %s", Label().c_str(), line.c_str());
  }
}

bool Jpgseq::WalkFolder(const std::string& dir, std::stop_token stop, bool& any) {
  ax::Result<std::vector<std::string>> names = SortedNames(dir);
  if (!names.ok()) {
    Log(names.error().str());
    return true;
  }
  for (const std::string& name : *names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      Log(path + ": " + std::strerror(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!WalkFolder(path, stop, any)) return false;
      continue;
    }
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) {
      Log(path + ": " + std::strerror(errno));  // a dangling link
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // links to folders, devices, pipes, sockets
    any = true;
    if (!flow::SleepFor(stop, interval_)) return false;
    if (!nextCh_.Send(path)) return false;
  }
  return true;
}

FrameResult Jpgseq::GetFrame(Node*) {
  std::optional<std::string> path = nextCh_.Recv();
  if (!path) return ClosedError();

  ax::Result<size_t> read = ReadUpTo(*path, buf_, kJpgseqReadBytes);
  if (!read.ok()) return read.error();
  ax::Result<JpegSize> size = ReadJpegHeader(std::span<const uint8_t>(buf_, *read));
  if (!size.ok()) return ax::Errorf("%s: %s", path->c_str(), size.error().c_str());

  const uint64_t w64 = common::AlignUp<uint64_t>(static_cast<uint64_t>(size->width), common::kLineAlignPixels);
  const uint64_t h64 = common::AlignUp<uint64_t>(static_cast<uint64_t>(size->height), common::kLineAlignPixels);
  const uint64_t bytes = w64 * h64 * 3 / 2;  // one NV12 picture
  if (bytes > static_cast<uint64_t>(INT_MAX)) return ax::Errorf("%s: picture too large", path->c_str());
  ax::Result<ax::Cmm> picture = sys::MemAlloc(static_cast<int>(bytes));
  if (!picture.ok()) return picture.error();

  ax::NodeFrame src = sys::CmmNodeFrame(cmm_);
  src.Size = static_cast<int>(*read);
  ax::NodeFrame dst = sys::CmmNodeFrame(*picture);
  dst.Size = static_cast<int>(bytes);
  dst.Width = size->width;
  dst.Height = size->height;
  dst.FrameWidth = static_cast<int>(w64);
  dst.FrameHeight = static_cast<int>(h64);
  if (ax::Error err = vdec::DecodeOneJpegFrame(src, dst)) {
    sys::MemFree(*picture);
    return err;
  }
  decodeCmm_ = *picture;
  return dst;
}

ax::Error Jpgseq::ReleaseFrame(const ax::NodeFrame& frame) {
  const ax::Cmm* cmm = sys::CmmOf(frame);
  if (!cmm) return ax::Error("Jpgseq: not a picture of this node");
  ax::Error err = sys::MemFree(*cmm);
  decodeCmm_ = {};
  return err;
}

}  // namespace node
