/*
 * Turns a key file into a key pair, falling back to the built-in one. load_keys has the file read
 * under its access rules, passes the text to parse_keys and reports where the pair came from.
 * parse_keys works line by line on views into the text and hands over a pair only when both values
 * are good, so a half-read file never mixes with the defaults.
 */
#include "protocols/wf/wf_keys.h"

#include <algorithm>
#include <string_view>

#include "protocols/wf/private_file.h"

namespace wf {
namespace {

// The error text in load_keys spells this number out, so change both together.
constexpr size_t max_key_file_bytes = 4096;

// Trimming '\r' lets files with CRLF line ends parse.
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

// On a bad digit the earlier bytes of out are already written, so callers must discard it on
// false.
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

// A repeated key or iv line replaces the earlier one. On failure out is left untouched.
bool parse_keys(const std::string& text, keys& out, std::string& error) {
  keys k{};
  bool have_key = false, have_iv = false;
  std::string_view rest = text;
  int line_no = 0;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    // Without a final newline end is npos, and substr then takes the whole rest.
    std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    ++line_no;
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    std::string_view name = trim(line.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : trim(line.substr(eq + 1));
    bool* have = name == "key" ? &have_key : name == "iv" ? &have_iv : nullptr;
    // The reason names the line, never its value.
    if (!have || eq == std::string_view::npos) {
      error = "line " + std::to_string(line_no) + " is neither key = ... nor iv = ...";
      return false;
    }
    if (!parse_hex16(value, name == "key" ? k.key : k.iv)) {
      // name can only be "key" or "iv" here, so the message quotes nothing else from the file.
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
  std::string text;
  switch (read_private_file(path, max_key_file_bytes, text, result.error)) {
    case private_file_status::missing:
      return result;
    case private_file_status::refused:
      result.source = key_source::refused;
      return result;
    case private_file_status::read:
      break;
  }
  // Set before parsing, so both failure paths below report refused with the default pair still in
  // value.
  result.source = key_source::refused;
  keys k;
  if (text.size() > max_key_file_bytes) {
    result.error = "longer than 4096 bytes";
  } else if (parse_keys(text, k, result.error)) {
    result.value = k;
    result.source = key_source::file;
  }
  // Wipe the text: it held the secret.
  std::fill(text.begin(), text.end(), '\0');
  return result;
}

}  // namespace wf
