/*
 * Loads a 16-byte key and a 16-byte IV from a small text file. load_keys opens the path, checks
 * the type and mode of the opened file, reads it up to a fixed limit and passes the text to
 * parse_keys. A missing file gives back the default result, a file that fails a check is refused
 * with a reason, and keys are handed out only after both lines have parsed.
 */
#include "mountd/wf/wf_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace wf {
namespace {

constexpr size_t max_key_file_bytes = 4096;
// The only mode bits a key file may carry: 0600 and 0400 pass, 0640 fails on the group bit and
// 0700 on the execute bit.
constexpr mode_t owner_rw = S_IRUSR | S_IWUSR;

// Dropping '\r' lets files with CRLF line ends parse, since parse_keys splits at '\n' alone.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// On failure out may already be partly written; parse_keys passes its local copy, so its caller
// does not see that.
bool parse_hex16(std::string_view text, std::array<uint8_t, 16>& out) {
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

// Leaves out untouched unless it returns true. When a name is repeated, the last line wins.
bool parse_keys(const std::string& text, keys& out, std::string& error) {
  keys k{};
  bool have_key = false, have_iv = false;
  std::string_view rest = text;
  int line_no = 0;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = trim(rest.substr(0, end));
    // npos needs its own case: npos + 1 wraps to 0, and the last line without a newline would be
    // parsed forever.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    ++line_no;
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    std::string_view name = trim(line.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : trim(line.substr(eq + 1));
    // Without '=' the whole line becomes the name, so a bare "key" finds a match here and is
    // turned away by the test of eq below.
    bool* have = name == "key" ? &have_key : name == "iv" ? &have_iv : nullptr;
    // The reason names the line, never its value.
    if (!have || eq == std::string_view::npos) {
      error = "line " + std::to_string(line_no) + " is neither key = ... nor iv = ...";
      return false;
    }
    if (!parse_hex16(value, name == "key" ? k.key : k.iv)) {
      error = std::string(name) + " is not 32 hexadecimal digits";
      return false;
    }
    *have = true;
  }
  if (!have_key || !have_iv) {
    error = !have_key ? "no key line" : "no iv line";
    return false;
  }
  out = k;
  return true;
}

key_load load_keys(const std::string& path) {
  key_load result;
  // O_NOFOLLOW makes a symbolic link at the end of the path fail to open, which counts as refused
  // and not as missing.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return result;
    result.source = key_source::refused;
    result.error = std::string("cannot open: ") + strerror(errno);
    return result;
  }
  // Refused is the standing verdict from here on; only a successful parse replaces it.
  result.source = key_source::refused;
  struct stat st {};
  // Asks the descriptor and not the path, so the file checked is the file read even if the path is
  // renamed meanwhile.
  if (fstat(fd, &st) != 0) {
    result.error = std::string("cannot stat: ") + strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    result.error = "not a regular file";
  } else if ((st.st_mode & 07777 & ~owner_rw) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    result.error = std::string("mode ") + mode + " lets others at it (0600 or stricter wanted)";
  } else {
    // The one spare byte tells a full file from a longer one: 4096 bytes are accepted, while got
    // == 4097 is refused without reading the rest.
    std::string text(max_key_file_bytes + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
      ssize_t r = read(fd, text.data() + got, text.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += size_t(r);
    }
    text.resize(got);
    keys k;
    if (got > max_key_file_bytes) {
      result.error = "longer than 4096 bytes";
    } else if (parse_keys(text, k, result.error)) {
      result.value = k;
      result.source = key_source::file;
    }
    // Wipe the text: it held the secret.
    std::fill(text.begin(), text.end(), '\0');
  }
  close(fd);
  return result;
}

}  // namespace wf
