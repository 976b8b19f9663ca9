/*
 * Converts between text and numbers or booleans with fixed rules that do not depend on the process
 * locale. The parsers accept only whole strings in a strict syntax, and set `out` even when they
 * return an error. The formatters give the shortest digits that read back as the same value and
 * switch to exponent notation for very small or very large magnitudes.
 */
#include "visiond/ax/ax/strconv.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace ax {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Checks the strict decimal syntax of ParseFloat.
bool ValidDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && IsDigit(s[i])) i++, intDigits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && IsDigit(s[i])) i++, fracDigits++;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, while "." and "+" do not.
  if (intDigits + fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i])) i++, expDigits++;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// strtod in the C locale, whatever locale the process has set.
double StrtodC(const std::string& s) {
  // Created once, on first use, and kept for the life of the process. Under a locale with a
  // decimal comma, plain strtod would read "1.5" as 1.
  static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(s.c_str(), nullptr, c);
}

std::string Quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('"');
  q.append(s);
  q.push_back('"');
  return q;
}

}  // namespace

Error ParseFloat(std::string_view text, double& out) {
  if (!ValidDecimal(text)) {
    out = 0;
    return Errorf("invalid number %s", Quoted(text).c_str());
  }
  // The copy supplies the terminating NUL that strtod_l needs and a string_view lacks. No end
  // pointer is checked because ValidDecimal has already accepted the whole text.
  out = StrtodC(std::string(text));
  // Only overflow is an error, and `out` then stays infinite. Numbers too small for a double
  // quietly become 0 or a denormal.
  if (std::isinf(out)) return Errorf("number %s out of range", Quoted(text).c_str());
  return {};
}

Error ParseInt(std::string_view text, int& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) {
    out = 0;
    return Errorf("invalid integer %s", Quoted(text).c_str());
  }
  constexpr int64_t kCap = int64_t{1} << 32;  // beyond either limit; stops the sum growing
  int64_t magnitude = 0;
  for (; i < text.size(); i++) {
    if (!IsDigit(text[i])) {
      out = 0;
      return Errorf("invalid integer %s", Quoted(text).c_str());
    }
    // Past the cap the digits are still checked but no longer added, so "99999999999x" is invalid
    // and not out of range. The sum stays below 10 * 2^32 + 10, far inside 64 bits.
    if (magnitude < kCap) magnitude = magnitude * 10 + (text[i] - '0');
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int>::max()) {
    out = std::numeric_limits<int>::max();
    return Errorf("integer %s out of range", Quoted(text).c_str());
  }
  // The sign is applied in 64 bits, so -2147483648 is accepted although its magnitude does not fit
  // an int.
  if (value < std::numeric_limits<int>::min()) {
    out = std::numeric_limits<int>::min();
    return Errorf("integer %s out of range", Quoted(text).c_str());
  }
  out = static_cast<int>(value);
  return {};
}

Error ParseBool(std::string_view text, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return out = true, Error();
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return out = false, Error();
  }
  out = false;
  return Errorf("invalid boolean %s", Quoted(text).c_str());
}

namespace {

// Shortest text of `v` in plain or exponent notation.
std::string FormatWithRange(bool useExponent, auto v) {
  char buf[64];
  auto fmt = useExponent ? std::chars_format::scientific : std::chars_format::fixed;
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string s(buf, res.ptr);
  if (useExponent) {
    // "1e-07" becomes "1e-7".
    size_t n = s.size();
    // to_chars writes at least two exponent digits. In "1e-07" the "0" at n - 2 is erased; "1e-10"
    // has a "1" there and stays. Positive exponents start at 21 and never have a leading zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

}  // namespace

std::string FormatShortest(double v) {
  double a = std::fabs(v);
  // 0.000001 stays plain and 1e-7 takes an exponent; 1e20 is written out in full and 1e21 becomes
  // "1e+21". Zero is excluded, as it would otherwise count as tiny.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  return FormatWithRange(exp, v);
}

// Its own overload because the shortest digits depend on the type: 0.1f gives "0.1", but widened
// to double first it would give "0.10000000149011612".
std::string FormatShortest(float v) {
  float a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6f || a >= 1e21f);
  return FormatWithRange(exp, v);
}

// Goes through the float's shortest text, so 0.1f becomes the double 0.1 and not
// 0.10000000149011612, which a plain cast gives. Infinities and NaN skip the text step and are
// cast.
double Float32AsShortestDouble(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

}  // namespace ax
