// URL and query parsing for source URLs ("vin://imx415", "pip://?chn0=0&chn1=1",
// "rtsp://10.0.0.2:554/live") and for request targets of the camera control API.
//
//   scheme:[//[user@]host[:port]]path[?query][#fragment]
//
// The scheme is turned to lower case. A text without "scheme:" is a plain path (a file name);
// "scheme:rest" without "//" or "/" after the colon keeps `rest` as the opaque part. Pure code:
// no I/O, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "visiond/ax/ax/error.h"

namespace ax {

// Query values in the order they appear; a key may repeat.
class QueryValues {
 public:
  QueryValues() = default;
  explicit QueryValues(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

  // The first value of `key`, or the empty text when the key is absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Every value of `key`, in order.
  std::vector<std::string> All(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Splits "a=1&b=x%20y&c" into key and value pairs ("+" and %XX decoded; a pair without "="
// has the empty value). Pairs that hold ";" or a bad %-escape are skipped, as are empty ones.
QueryValues ParseQuery(std::string_view rawQuery);

struct Url {
  std::string Scheme;  // lower case, "" for a plain path
  std::string Opaque;  // "scheme:opaque" without "//" or "/": the part after the colon
  std::string User;    // decoded user information before "@", "" when absent
  bool HasUser = false;
  std::string Host;      // host, or host:port, as written ("[::1]:80" keeps the brackets)
  std::string Path;      // decoded path
  std::string RawQuery;  // the text after "?", not decoded
  std::string Fragment;  // decoded text after "#"

  // Host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // The digits after the host's last colon, or "".
  std::string Port() const;
  QueryValues Query() const { return ParseQuery(RawQuery); }
};

// Parses `raw`. Fails, with texts as `parse "<raw>": <reason>`, on control characters, a
// colon before any scheme letter ("missing protocol scheme"), a colon in the first segment of a
// scheme-less path, a bad %-escape, a port that is not digits, or a character a host cannot hold.
Result<Url> ParseUrl(std::string_view raw);

// Decodes %XX escapes; with `plusIsSpace` also "+" as a blank (query form). Fails on a "%" not
// followed by two hexadecimal digits: `invalid URL escape "%zz"`.
Result<std::string> Unescape(std::string_view s, bool plusIsSpace);

}  // namespace ax
