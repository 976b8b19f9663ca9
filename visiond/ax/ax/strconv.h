// Strict text-to-number readers and the shortest decimal form of a number. The readers accept
// only plain decimal notation (no hexadecimal, no "inf" or "nan" words, no spaces) and always
// leave a value behind, also on failure, because the telemetry lines apply what they read up
// to the first bad number.
#pragma once

#include <string>
#include <string_view>

#include "visiond/ax/ax/error.h"

namespace ax {

// Reads [+-]digits[.digits][(e|E)[+-]digits] (".5" and "5." included) into `out`. Malformed
// text stores 0 and gives `invalid number "<text>"`; a number beyond the 64-bit float range
// stores +-infinity and gives `number "<text>" out of range`. Numbers too small to represent
// become 0 or a denormal without an error.
Error ParseFloat(std::string_view text, double& out);

// Reads [+-]digits as a signed 32-bit integer. Malformed text stores 0 and gives
// `invalid integer "<text>"`; a value beyond the range stores the nearest limit and gives
// `integer "<text>" out of range`.
Error ParseInt(std::string_view text, int& out);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False"; any other
// text stores false and gives `invalid boolean "<text>"`.
Error ParseBool(std::string_view text, bool& out);

// Shortest decimal text that reads back as `v` (finite values only): plain notation for
// magnitudes in [1e-6, 1e21), else exponent notation without a leading zero in the exponent.
// 1.0 gives "1", 0.1 gives "0.1", 1e21 gives "1e+21", 1e-7 gives "1e-7".
std::string FormatShortest(double v);

// The same for a 32-bit float: the shortest text of the float itself (0.45f gives "0.45").
std::string FormatShortest(float v);

// The 64-bit float whose shortest text equals the shortest text of `v` (0.45f gives 0.45), so
// that writers that only know 64-bit floats print a 32-bit field as the float's own text.
double Float32AsShortestDouble(float v);

}  // namespace ax
