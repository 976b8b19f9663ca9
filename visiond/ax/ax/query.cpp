/*
 * Reads one query value as an int, bool, double or text and falls back to the caller's default.
 * The three parsed types share Read, which fetches the text and applies the matching parser from
 * strconv.h; text values need no parser and are handled directly. Parser errors are not passed on:
 * the caller sees only `usedDefault`.
 */
#include "visiond/ax/ax/query.h"

#include "visiond/ax/ax/strconv.h"

namespace ax {
namespace {

template <class T, class Reader>
QueryParam<T> Read(const QueryValues& query, std::string_view key, T def, Reader read) {
  std::string text = query.Get(key);
  if (text.empty()) return {def, true};
  T value{};
  // A true Error means failure. `value` is then discarded, since ParseInt leaves a clamped number
  // there: 99999999999 would otherwise arrive as 2147483647.
  if (read(text, value)) return {def, true};
  return {value, false};
}

}  // namespace

QueryParam<int> GetQueryParam(const QueryValues& query, std::string_view key, int def) {
  return Read<int>(query, key, def, [](std::string_view s, int& v) { return ParseInt(s, v); });
}

QueryParam<bool> GetQueryParam(const QueryValues& query, std::string_view key, bool def) {
  return Read<bool>(query, key, def, [](std::string_view s, bool& v) { return ParseBool(s, v); });
}

QueryParam<double> GetQueryParam(const QueryValues& query, std::string_view key, double def) {
  return Read<double>(query, key, def, [](std::string_view s, double& v) { return ParseFloat(s, v); });
}

QueryParam<std::string> GetQueryParam(const QueryValues& query, std::string_view key, std::string_view def) {
  std::string text = query.Get(key);
  if (text.empty()) return {std::string(def), true};
  return {std::move(text), false};
}

QueryParam<std::string> GetQueryParam(const QueryValues& query, std::string_view key, const char* def) {
  // A null default becomes empty text, because a string_view must not be built from a null
  // pointer.
  return GetQueryParam(query, key, std::string_view(def ? def : ""));
}

}  // namespace ax
