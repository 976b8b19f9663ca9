// printf-style formatting into a std::string (no <format> on the project's compiler).
#pragma once

#include <cstdarg>
#include <string>

namespace common {

std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Vsprintf(const char* fmt, va_list args);

}  // namespace common
