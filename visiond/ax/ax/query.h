// Typed readers of URL query values, used by every camera control API handler and by the
// pipeline construction for the query keys of source URLs. Each takes the first value of the
// key and reads it by the type of the default; a missing, empty or unreadable value gives the
// default with `usedDefault` set.
//   int: decimal integer with optional sign (32-bit); double: decimal or exponent notation
//   (no "inf" or "nan"); bool: 1 t T TRUE true True / 0 f F FALSE false False; text: the value.
#pragma once

#include <string>
#include <string_view>

#include "visiond/ax/ax/url.h"

namespace ax {

template <class T>
struct QueryParam {
  T value;
  bool usedDefault;
};

QueryParam<int> GetQueryParam(const QueryValues& query, std::string_view key, int def);
QueryParam<bool> GetQueryParam(const QueryValues& query, std::string_view key, bool def);
QueryParam<double> GetQueryParam(const QueryValues& query, std::string_view key, double def);
QueryParam<std::string> GetQueryParam(const QueryValues& query, std::string_view key, std::string_view def);
// Without this a string literal default would pick the bool reader.
QueryParam<std::string> GetQueryParam(const QueryValues& query, std::string_view key, const char* def);

template <class T>
auto GetQueryParam(const Url& url, std::string_view key, T def) {
  return GetQueryParam(url.Query(), key, def);
}

}  // namespace ax
