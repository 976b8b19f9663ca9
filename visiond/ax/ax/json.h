// JSON text in visiond's two forms. The configuration file form (`JsonStyle::File`): four
// spaces of indentation per level, "<", ">" and "&" written as they are, a final newline. The
// reply form (`JsonStyle::Compact`): no white space, "<", ">" and "&" as \u003c, \u003e, \u0026
// as JSON replies normally carry them. Both write numbers in their shortest decimal form (1.0
// as 1, -0.0 as 0), keep object keys in the order of the value, replace invalid UTF-8 by U+FFFD
// and refuse values that JSON cannot hold (NaN, infinities). Reading goes through nlohmann-json;
// its own writer differs in number forms (1.0, 32-bit floats) and escaping, so it is not used
// for output.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "visiond/ax/ax/error.h"

namespace ax {

enum class JsonStyle {
  File,     // indented, no HTML escaping, final newline
  Compact,  // one line, HTML characters escaped, no newline
};

// The JSON text of `value`. Fails with "json: unsupported value: NaN" (or "+Inf", "-Inf") for a
// non-finite number, and on binary values or nesting deeper than 512 levels.
Result<std::string> JsonMarshal(const nlohmann::ordered_json& value, JsonStyle style = JsonStyle::File);
Result<std::string> JsonMarshal(const nlohmann::json& value, JsonStyle style = JsonStyle::File);

// Parses one JSON text (nothing but white space may follow it). The error text is the
// parser's own message, as in "json: parse error at line 1, column 1: syntax error ...".
Result<nlohmann::json> ParseJson(std::string_view text);

// The JSON kind of a value as error texts name it: "null", "bool", "number", "string",
// "array", "object".
const char* JsonKind(const nlohmann::json& value);

}  // namespace ax
