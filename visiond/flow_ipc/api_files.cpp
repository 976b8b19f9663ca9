// The two file trees: "/www/" serves the folder ./www of the working directory, "/static/" the
// SD card. Ordinary static file serving (files, folder listings, byte ranges, modification
// times), with conditional requests under /www/ only: the SD card's tree drops the validator
// headers first, so it never answers 304.
//
// Nothing outside a tree's folder is ever served: the request path is percent-decoded once, "."
// and ".." are resolved, a path that would climb above the tree is refused, and the file opened
// must still lie inside the tree's real folder once every link is followed. Only regular files
// and folders are served; listing names are HTML-escaped and their links URL-encoded.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/civil.h"
#include "common/format.h"
#include "common/settings.h"
#include "visiond/ax/ax/url.h"
#include "visiond/flow_ipc/api_files.h"
#include "visiond/flow_ipc/sd_card_path.h"

namespace flow_ipc::api {
namespace {

constexpr size_t kFilePiece = 64 * 1024;

struct Tree {
  std::string_view prefix;  // with its trailing slash
  bool sdCard;              // the folder is the SD card's device path, else ./www
  bool conditional;         // conditional requests apply
};

constexpr Tree kTrees[] = {
    {"/www/", false, true},
    {"/static/", true, false},
};

constexpr const char* kNotFound = "404 page not found\n";

void NotFound(http::Response& res) { res.Send(404, kNotFound, "text/plain; charset=utf-8"); }

// The closed file of an open descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Dates in 64-bit seconds: a client's date may lie past 2038, beyond the device's time_t.
std::string HttpDate(int64_t t) {
  tm g{};
  if (!common::UtcTime(t, g)) return {};
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

// IMF-fixdate, RFC 850 and asctime forms; -1 when none fits.
int64_t ParseHttpDate(const std::string& text) {
  for (const char* form : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    tm g{};
    const char* end = strptime(text.c_str(), form, &g);
    if (end != nullptr && *end == '\0') return common::UtcSeconds(g);
  }
  return -1;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UrlEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += common::Sprintf("%%%02X", c);
    }
  }
  return out;
}

const char* ContentType(std::string_view name) {
  struct Kind {
    std::string_view ext;
    const char* type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".ts", "video/mp2t"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const Kind& k : kKinds) {
      if (k.ext == ext) return k.type;
    }
  }
  return "application/octet-stream";
}

// The tree-relative parts of a decoded path with "." and ".." resolved; false when a ".." would
// climb above the tree.
bool ResolveParts(std::string_view path, std::vector<std::string>& parts) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return true;
}

// True when `path` is `root` or lies below it.
bool Inside(const std::string& root, const std::string& path) {
  if (path == root) return true;
  const std::string base = root == "/" ? root : root + "/";
  return path.compare(0, base.size(), base) == 0;
}

// The real path an open descriptor names.
std::string FdPath(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// A tree's folder for one request: a descriptor that opens nothing, and its real path once asked
// for.
struct Root {
  Fd dir;
  std::string real;  // "" until RealOf
  bool resolved = false;
};

const std::string& RealOf(Root& root) {
  if (!root.resolved) {
    root.real = FdPath(root.dir.fd);
    root.resolved = true;
  }
  return root.real;
}

// `rel` below `root` resolved by the kernel without ever leaving it (no "..", absolute or
// procfs link leads out on the way), on a descriptor that opens nothing; -1 when it does not
// resolve so, or the kernel cannot. What resolves so lies inside the folder by construction, and
// is the same file the checked look-up finds; what does not is left to that look-up.
int OpenBeneath(const Root& root, const std::string& rel) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  return static_cast<int>(::syscall(SYS_openat2, root.dir.fd, rel.empty() ? "." : rel.c_str(), &how, sizeof how));
#else
  (void)root;
  (void)rel;
  return -1;
#endif
}

// Opens `rel` below the tree's folder `root`: following links, and refused (-1) when the target
// lies outside the folder's real path or is neither a regular file nor a folder.
int OpenInside(Root& root, const std::string& rel, struct stat& st) {
  // Resolved and checked on a descriptor that opens nothing, so no device or FIFO outside the
  // tree (nor a FIFO inside it) is ever opened.
  Fd where{OpenBeneath(root, rel)};
  if (where.fd < 0) {
    // Links that leave the folder and may come back into it: the real path decides.
    const std::string& real = RealOf(root);
    if (real.empty()) return -1;
    const std::string wanted = rel.empty() ? real : real + "/" + rel;
    where.fd = ::open(wanted.c_str(), O_PATH | O_CLOEXEC);
    if (where.fd < 0 || !Inside(real, FdPath(where.fd))) return -1;
  }
  if (::fstat(where.fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return -1;
  // Opened through that descriptor: what is read is what was checked, however links change.
  const std::string checked = "/proc/self/fd/" + std::to_string(where.fd);
  return ::open(checked.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

// `text` with every control byte percent-escaped: a header value never carries a line break
// that the request put there (the server refuses such requests; this holds whatever comes).
std::string NoControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += common::Sprintf("%%%02X", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct ByteRange {
  int64_t first = 0;
  int64_t length = 0;
};

enum class RangeKind { None, One, Unsatisfiable };

// A single "bytes=" range of a file of `size` bytes; anything else (several ranges, another
// unit, a malformed text) serves the whole file.
RangeKind ParseRange(const std::string& header, int64_t size, ByteRange& out) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.compare(0, kUnit.size(), kUnit) != 0) return RangeKind::None;
  std::string_view wanted = std::string_view(header).substr(kUnit.size());
  while (!wanted.empty() && wanted.front() == ' ') wanted.remove_prefix(1);
  while (!wanted.empty() && wanted.back() == ' ') wanted.remove_suffix(1);
  if (wanted.find(',') != std::string_view::npos) return RangeKind::None;
  const size_t dash = wanted.find('-');
  if (dash == std::string_view::npos) return RangeKind::None;
  auto number = [](std::string_view s, int64_t& v) {
    if (s.empty() || s.size() > 18) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  const std::string_view a = wanted.substr(0, dash);
  const std::string_view b = wanted.substr(dash + 1);
  int64_t first = 0;
  int64_t last = 0;
  if (a.empty()) {  // the last n bytes
    if (!number(b, last)) return RangeKind::None;
    if (last == 0 || size == 0) return RangeKind::Unsatisfiable;  // no byte to give
    out.length = std::min(last, size);
    out.first = size - out.length;
    return RangeKind::One;
  }
  if (!number(a, first)) return RangeKind::None;
  if (b.empty()) {
    last = size - 1;
  } else if (!number(b, last) || last < first) {
    return RangeKind::None;
  }
  if (first >= size) return RangeKind::Unsatisfiable;
  last = std::min(last, size - 1);
  out.first = first;
  out.length = last - first + 1;
  return RangeKind::One;
}

// Answers 304 or 412 when the request's conditions say so; false to serve.
bool Conditional(http::Request& req, http::Response& res, int64_t mtime) {
  const std::string ius = req.Header("If-Unmodified-Since");
  if (!ius.empty() && !req.HasHeader("If-Match")) {
    const int64_t t = ParseHttpDate(ius);
    if (t >= 0 && mtime > t) {
      res.Send(412, {});
      return true;
    }
  }
  const std::string ims = req.Header("If-Modified-Since");
  // No entity tags here: an If-None-Match never matches, and it overrides If-Modified-Since.
  if (!ims.empty() && !req.HasHeader("If-None-Match") && (req.method == "GET" || req.method == "HEAD")) {
    const int64_t t = ParseHttpDate(ims);
    if (t >= 0 && mtime <= t) {
      res.SetHeader("Last-Modified", HttpDate(mtime));
      res.Begin(304, 0, true);
      return true;
    }
  }
  return false;
}

void ServeFile(http::Request& req, http::Response& res, int fd, const struct stat& st, const std::string& name,
               bool conditional) {
  const int64_t mtime = st.st_mtim.tv_sec;
  if (conditional && Conditional(req, res, mtime)) return;
  const int64_t size = st.st_size;
  ByteRange range{0, size};
  RangeKind kind = RangeKind::None;
  const std::string rangeHeader = req.Header("Range");
  if (!rangeHeader.empty()) {
    kind = ParseRange(rangeHeader, size, range);
    // If-Range with a date: the range holds only while the file is unchanged since then.
    const std::string ifRange = req.Header("If-Range");
    if (conditional && !ifRange.empty()) {
      const int64_t t = ParseHttpDate(ifRange);
      if (t < 0 || mtime > t) kind = RangeKind::None;
    }
  }
  res.SetHeader("Accept-Ranges", "bytes");
  res.SetHeader("Last-Modified", HttpDate(mtime));
  res.SetHeader("Content-Type", ContentType(name));
  if (kind == RangeKind::Unsatisfiable) {
    res.SetHeader("Content-Range", common::Sprintf("bytes */%lld", static_cast<long long>(size)));
    res.Send(416, "invalid range: failed to overlap\n");
    return;
  }
  int status = 200;
  if (kind == RangeKind::One) {
    status = 206;
    res.SetHeader("Content-Range", common::Sprintf("bytes %lld-%lld/%lld", static_cast<long long>(range.first),
                                                   static_cast<long long>(range.first + range.length - 1),
                                                   static_cast<long long>(size)));
  } else {
    range = {0, size};
  }
  if (!res.Begin(status, range.length, req.method == "HEAD")) return;
  if (req.method == "HEAD") return;
  // As large as the range needs, up to a piece, and not cleared: pread fills what is sent.
  const size_t piece = static_cast<size_t>(std::min<int64_t>(range.length, kFilePiece));
  const std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(piece);
  int64_t at = range.first;
  int64_t left = range.length;
  while (left > 0) {
    const ssize_t n = ::pread(fd, buf.get(), static_cast<size_t>(std::min<int64_t>(left, piece)), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the file shrank: the connection ends short of its length
    if (!res.Write(std::string_view(buf.get(), static_cast<size_t>(n)))) return;
    at += n;
    left -= n;
  }
}

void ServeListing(http::Request& req, http::Response& res, int fd, const struct stat& st, bool conditional) {
  if (conditional && Conditional(req, res, st.st_mtim.tv_sec)) return;
  const int dirFd = ::dup(fd);
  DIR* dir = dirFd >= 0 ? ::fdopendir(dirFd) : nullptr;
  if (dir == nullptr) {
    if (dirFd >= 0) ::close(dirFd);
    res.Send(500, "Error reading directory\n", "text/plain; charset=utf-8");
    return;
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, folder
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat est {};
    if (::fstatat(fd, name.c_str(), &est, 0) != 0) continue;
    if (!S_ISREG(est.st_mode) && !S_ISDIR(est.st_mode)) continue;
    entries.emplace_back(name, S_ISDIR(est.st_mode));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end());
  std::string body = "<pre>\n";
  for (const auto& [name, folder] : entries) {
    const std::string shown = folder ? name + "/" : name;
    body += "<a href=\"" + UrlEncode(name) + (folder ? "/" : "") + "\">" + HtmlEscape(shown) + "</a>\n";
  }
  body += "</pre>\n";
  res.SetHeader("Last-Modified", HttpDate(st.st_mtim.tv_sec));
  res.Send(200, body, "text/html; charset=utf-8");
}

void ServeTree(const Tree& tree, http::Request& req, http::Response& res, std::string_view rest) {
  if (!tree.conditional) {
    for (const char* h : {"ETag", "If-Modified-Since", "If-Match", "If-None-Match", "If-Range", "If-Unmodified-Since"})
      req.RemoveHeader(h);
  }
  ax::Result<std::string> decoded = ax::Unescape(rest, false);
  if (!decoded.ok() || decoded->find('\0') != std::string::npos) return NotFound(res);
  std::vector<std::string> parts;
  if (!ResolveParts(*decoded, parts)) return NotFound(res);
  std::string rel;
  for (const std::string& p : parts) rel += rel.empty() ? p : "/" + p;

  const std::string folder = tree.sdCard ? common::DevicePath(kSdCardPath) : std::string("www");
  Root root{{::open(folder.c_str(), O_PATH | O_CLOEXEC)}};
  if (root.dir.fd < 0) return NotFound(res);
  struct stat st {};
  Fd file{OpenInside(root, rel, st)};
  if (file.fd < 0) return NotFound(res);

  const bool slash = !decoded->empty() && decoded->back() == '/';
  if (S_ISDIR(st.st_mode)) {
    if (!slash && !rel.empty()) {
      // Relative links in the listing need the folder's trailing slash.
      const size_t cut = req.path.rfind('/');
      res.SetHeader("Location",
                    NoControls(req.path.substr(cut + 1) + "/" + (req.rawQuery.empty() ? "" : "?" + req.rawQuery)));
      res.Send(301, {});
      return;
    }
    struct stat ist {};
    Fd index{OpenInside(root, rel.empty() ? "index.html" : rel + "/index.html", ist)};
    if (index.fd >= 0 && S_ISREG(ist.st_mode))
      return ServeFile(req, res, index.fd, ist, "index.html", tree.conditional);
    return ServeListing(req, res, file.fd, st, tree.conditional);
  }
  if (slash) {
    // A file named as a folder.
    return NotFound(res);
  }
  ServeFile(req, res, file.fd, st, parts.back(), tree.conditional);
}

}  // namespace

bool ServeFileTrees(http::Request& req, http::Response& res) {
  for (const Tree& tree : kTrees) {
    const std::string_view bare = tree.prefix.substr(0, tree.prefix.size() - 1);
    if (req.path == bare) {
      res.SetHeader("Location", std::string(tree.prefix));
      res.Send(301, {});
      return true;
    }
    if (req.path.compare(0, tree.prefix.size(), tree.prefix) == 0) {
      // The path with the tree's name removed, so it keeps its leading slash.
      ServeTree(tree, req, res, std::string_view(req.path).substr(bare.size()));
      return true;
    }
  }
  return false;
}

}  // namespace flow_ipc::api
