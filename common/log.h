// One line per event on standard error: time of day (no date), short source file and line,
// then the message. printf-style formats; the line ending is added.
//   LOGF("[%s => %s] %s", src, dst, err.c_str());
#pragma once

#include <cstdarg>

namespace common {

void LogLine(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void LogLineV(const char* file, int line, const char* fmt, va_list args);

}  // namespace common

#define LOGF(...) ::common::LogLine(__FILE__, __LINE__, __VA_ARGS__)
