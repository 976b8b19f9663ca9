/*
 * Reads an owner-only file through one descriptor: open, check type and mode, then read. Checking
 * the descriptor and not the path means a rename in between cannot change which file is read. Each
 * failed check sets error and falls through to the single close.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocols/wf/private_file.h"

namespace wf {

private_file_status read_private_file(const std::string& path, size_t max_bytes, std::string& text,
                                      std::string& error) {
  // No link, no FIFO to hang on, only a regular file: checked on the open descriptor.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file leaves text and error untouched.
    if (errno == ENOENT) return private_file_status::missing;
    error = errno == ELOOP ? std::string("a symbolic link") : std::string("cannot open: ") + strerror(errno);
    return private_file_status::refused;
  }
  // Any mode bit outside these two refuses the file: 0400 passes, while 0640 leaves 0040 and 0700
  // leaves 0100.
  constexpr mode_t owner_rw = S_IRUSR | S_IWUSR;
  struct stat st {};
  bool ok = false;
  if (fstat(fd, &st) != 0) {
    error = std::string("cannot stat: ") + strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
  } else if ((st.st_mode & 07777 & ~owner_rw) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    error = std::string("mode ") + mode + " lets others at it (0600 or stricter wanted)";
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    error = std::string("cannot read: ") + strerror(errno);
  } else {
    text.assign(max_bytes + 1, '\0');
    size_t got = 0;
    // read may return fewer bytes than asked, so it repeats until the end or a full buffer.
    while (got < text.size()) {
      ssize_t r = read(fd, text.data() + got, text.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += size_t(r);
    }
    text.resize(got);
    ok = true;
  }
  close(fd);
  return ok ? private_file_status::read : private_file_status::refused;
}

}  // namespace wf
