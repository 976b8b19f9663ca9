/*
 * Turns JSON values into text with its own recursive writer, and text into values with
 * nlohmann-json. JsonMarshal hands either value type to Marshal, whose Writer appends to a single
 * string while it descends through arrays and objects. The first error stops the descent and
 * passes up through each level, and the partial text is dropped. Parsing goes the other way: the
 * library's exceptions are caught and become Error results.
 */
#include "visiond/ax/ax/json.h"

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "visiond/ax/ax/strconv.h"

namespace ax {
namespace {

// The outermost value has depth 0, so a value inside 512 containers is still written and one
// inside 513 is refused. This bounds the recursion and with it the stack use.
constexpr int kMaxDepth = 512;
constexpr int kIndentSpaces = 4;

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and code points beyond U+10FFFF are invalid).
size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  size_t n;
  // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so neither is
  // accepted as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 2, then 130, then 8364, which is
    // U+20AC.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // A value that fits a shorter sequence is overlong. Two-byte forms need no test here because the
  // lead byte range already excludes them.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

void AppendString(std::string& out, std::string_view s, bool escapeHtml) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || (escapeHtml && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8SequenceLength(s, i, cp);
    // Skips just one byte after a bad sequence, so every byte that cannot be read gets its own
    // replacement: ED A0 80 gives three. It also lets a valid character right after a broken lead
    // byte survive.
    if (n == 0) {
      out += "\\ufffd";
      i++;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Line and paragraph separators break JavaScript readers of the text.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

// A template because nlohmann::json and ordered_json are distinct types. The first iterates its
// keys sorted, the second in insertion order, and the writer follows whichever order it is given.
template <class Json>
class Writer {
 public:
  explicit Writer(JsonStyle style) : indent_(style == JsonStyle::File), escapeHtml_(style == JsonStyle::Compact) {}

  // `depth` is the number of containers around `v`. Text is appended as the walk goes, so after an
  // error the buffer holds an unfinished document and must not be used.
  Error Write(const Json& v, int depth) {
    if (depth > kMaxDepth) return Error("json: nesting too deep");
    switch (v.type()) {
      case nlohmann::json::value_t::null:
        out_ += "null";
        return {};
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return {};
      case nlohmann::json::value_t::number_integer:
        out_ += std::to_string(v.template get<int64_t>());
        return {};
      // Kept apart from the signed case: reading a value above INT64_MAX as int64_t would print it
      // as a negative number.
      case nlohmann::json::value_t::number_unsigned:
        out_ += std::to_string(v.template get<uint64_t>());
        return {};
      case nlohmann::json::value_t::number_float: {
        double d = v.template get<double>();
        if (std::isnan(d)) return Error("json: unsupported value: NaN");
        if (std::isinf(d)) return Error(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
        // Negative zero reads back as the integer 0 in most readers; write it as that.
        out_ += d == 0 ? "0" : FormatShortest(d);
        return {};
      }
      case nlohmann::json::value_t::string:
        AppendString(out_, v.template get_ref<const std::string&>(), escapeHtml_);
        return {};
      case nlohmann::json::value_t::array:
        return WriteArray(v, depth);
      case nlohmann::json::value_t::object:
        return WriteObject(v, depth);
      // Reached by binary and discarded values, which have no JSON text.
      default:
        return Error("json: unsupported type");
    }
  }

  std::string& text() { return out_; }

 private:
  // Does nothing in the compact form. Callers pass depth + 1 before a child and their own depth
  // before the closing bracket, which lines that bracket up with the line that opened it.
  void NewLine(int depth) {
    if (!indent_) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * kIndentSpaces, ' ');
  }

  Error WriteArray(const Json& v, int depth) {
    // Returns early so that an empty array stays "[]" in the indented form too, with no line break
    // between the brackets.
    if (v.empty()) return out_ += "[]", Error();
    out_.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out_.push_back(',');
      first = false;
      NewLine(depth + 1);
      if (Error err = Write(item, depth + 1)) return err;
    }
    NewLine(depth);
    out_.push_back(']');
    return {};
  }

  Error WriteObject(const Json& v, int depth) {
    if (v.empty()) return out_ += "{}", Error();
    out_.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out_.push_back(',');
      first = false;
      NewLine(depth + 1);
      // Keys go through the same escaping as string values, HTML characters included.
      AppendString(out_, it.key(), escapeHtml_);
      out_ += indent_ ? ": " : ":";
      if (Error err = Write(it.value(), depth + 1)) return err;
    }
    NewLine(depth);
    out_.push_back('}');
    return {};
  }

  bool indent_;
  bool escapeHtml_;
  std::string out_;
};

template <class Json>
Result<std::string> Marshal(const Json& value, JsonStyle style) {
  Writer<Json> w(style);
  if (Error err = w.Write(value, 0)) return err;
  if (style == JsonStyle::File) w.text().push_back('\n');
  // text() returns a reference, so without std::move the whole document would be copied into the
  // result.
  return std::move(w.text());
}

}  // namespace

Result<std::string> JsonMarshal(const nlohmann::ordered_json& value, JsonStyle style) { return Marshal(value, style); }
Result<std::string> JsonMarshal(const nlohmann::json& value, JsonStyle style) { return Marshal(value, style); }

Result<nlohmann::json> ParseJson(std::string_view text) {
  // Catches the library's base exception, not just parse errors: a number too large for a double,
  // such as 1e400, raises a different class.
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    const char* what = e.what();
    const char* close = std::strstr(what, "] ");
    // The tag is cut only when the message starts with "[", so a "] " further inside an untagged
    // message is left alone. Adding 2 skips the bracket and the blank.
    return Error(std::string("json: ") + (what[0] == '[' && close ? close + 2 : what));
  }
}

const char* JsonKind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    // The library stores numbers in three ways, but to a reader of error texts they are one kind.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

}  // namespace ax
