/*
 * Builds a log line from the local time of day, the file's base name, the line number and the
 * formatted message, then hands it to standard error in one call. LogLine only gathers its
 * variable arguments for LogLineV, which does the work.
 */
#include "common/log.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace common {

void LogLineV(const char* file, int line, const char* fmt, va_list args) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  const char* slash = std::strrchr(file, '/');
  const char* shortFile = slash ? slash + 1 : file;

  // A message longer than 2047 bytes loses its tail.
  char message[2048];
  vsnprintf(message, sizeof message, fmt, args);
  // The length is measured in the buffer because vsnprintf returns the length before cutting.
  size_t n = std::strlen(message);
  while (n > 0 && message[n - 1] == '\n') message[--n] = '\0';

  // One write per line, so lines of concurrent threads never interleave.
  std::string out;
  char head[96];
  snprintf(head, sizeof head, "%02d:%02d:%02d.%06ld %s:%d: ", local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<long>(tv.tv_usec), shortFile, line);
  out.append(head).append(message, n).push_back('\n');
  fwrite(out.data(), 1, out.size(), stderr);
}

void LogLine(const char* file, int line, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  LogLineV(file, line, fmt, args);
  va_end(args);
}

}  // namespace common
