/*
 * Splits a URL into its parts and decodes %-escapes and query strings. ParseUrl refuses control
 * characters, cuts off the fragment and passes the rest to ParseWithoutFragment, which takes the
 * scheme, the query and an optional authority, then decodes what is left as the path. Inner
 * functions return short reasons, and ParseUrl puts the whole input in front of them. The query
 * stays raw in the Url; ParseQuery decodes it separately into pairs.
 */
#include "visiond/ax/ax/url.h"

#include <cstring>

namespace ax {
namespace {

// Plain ASCII ranges do not depend on the locale and also work for negative char values, for which
// the <cctype> functions are undefined.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for characters that IsHex accepts. Setting bit 0x20 turns an upper-case letter into
// lower case: 'F' becomes 'f', and 5 + 10 gives 15.
int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// "scheme:rest": letters first, then letters, digits, "+", "-", ".". A text whose first
// character is not a letter, or that holds no colon after a valid scheme, has no scheme.
Error SplitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      scheme.assign(raw.substr(0, i));
      for (char& ch : scheme) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch | 0x20 : ch);
      rest = raw.substr(i + 1);
      return {};
    }
    // Any other character ends the search, so the colon in "/a:b" does not make a scheme.
    break;
  }
  rest = raw;
  return {};
}

// Takes the port together with its colon. Only digits are asked for, so a lone ":" passes and the
// number's range is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Characters a host may hold as they are (besides letters, digits and %-escapes).
bool HostChar(char c) {
  // strchr also finds the terminating zero of its list, so '\0' would count as a match; ParseUrl
  // has already refused it by then.
  return IsAlpha(c) || IsDigit(c) || (static_cast<unsigned char>(c) >= 0x80) ||
         std::strchr("-._~!$&'()*+,;=:[]<>\"", c);
}

bool UserinfoChar(char c) {
  return IsAlpha(c) || IsDigit(c) || (static_cast<unsigned char>(c) >= 0x80) || std::strchr("-._:~!$&'()*+,;=%@", c);
}

Error ParseHost(std::string_view host, std::string& out) {
  // Colons inside brackets belong to the address, so the port is looked for only after the ']':
  // "[::1]:80" leaves ":80".
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Errorf("invalid port \"%.*s\" after host", int(port.size()), port.data());
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Errorf("invalid port \"%.*s\" after host", int(port.size()), port.data());
  }
  for (char c : host) {
    if (c != '%' && !HostChar(c)) return Errorf("invalid character \"%c\" in host name", c);
  }
  Result<std::string> decoded = Unescape(host, false);
  if (!decoded.ok()) return decoded.error();
  // Brackets and port stay in Host; Hostname and Port take them apart on request.
  out = std::move(decoded.value());
  return {};
}

Error ParseAuthority(std::string_view authority, Url& u) {
  // The last '@' ends the user info, which may itself hold one: "a@b@h" gives user "a@b" and host
  // "h".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    for (char c : info) {
      if (!UserinfoChar(c)) return Error("invalid userinfo");
    }
    Result<std::string> user = Unescape(info, false);
    if (!user.ok()) return user.error();
    u.User = std::move(user.value());
    u.HasUser = true;
    authority = authority.substr(at + 1);
  }
  return ParseHost(authority, u.Host);
}

Error ParseWithoutFragment(std::string_view raw, Url& u) {
  std::string_view rest;
  if (Error err = SplitScheme(raw, u.Scheme, rest)) return err;

  // A lone "?" at the end is an empty query.
  size_t q = rest.find('?');
  // The query is cut off before slashes are looked at, so "/a?u=//h" keeps the path "/a".
  if (q != std::string_view::npos) {
    u.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // After a scheme, text without a leading slash is stored undecoded, and host and path stay
    // empty: "mailto:x" gives the opaque part "x".
    if (!u.Scheme.empty()) {
      u.Opaque.assign(rest);
      return {};
    }
    // "a:b/c" would read as scheme "a"; refuse it rather than guess.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return Error("first path segment in URL cannot contain colon");
  }

  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/' && (!u.Scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    // Must run before `authority` is shortened, because the path is taken from the text behind the
    // slash.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (Error err = ParseAuthority(authority, u)) return err;
  }

  Result<std::string> path = Unescape(rest, false);
  if (!path.ok()) return path.error();
  u.Path = std::move(path.value());
  return {};
}

}  // namespace

Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside the text before they are read, so "%4" at the end is an
      // error. "%41" gives 4 * 16 + 1 = 65, the letter 'A'.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Errorf("invalid URL escape \"%.*s\"", int(bad.size()), bad.data());
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The first pair with the key wins. A missing key and an empty value both give an empty string;
// Has tells them apart.
std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

bool QueryValues::Has(std::string_view key) const {
  for (const auto& kv : pairs_) {
    if (kv.first == key) return true;
  }
  return false;
}

std::vector<std::string> QueryValues::All(std::string_view key) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : pairs_) {
    if (k == key) values.push_back(v);
  }
  return values;
}

// Reports no errors: an empty pair, one with a ';' or one with a bad escape is dropped and the
// others are kept. "a=1&&b=%zz&c" gives a with "1" and c with an empty value.
QueryValues ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' separates, so "k=a=b" has the value "a=b".
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding comes after splitting, so an escaped separator stays data: "a=1%262" is one pair
    // with the value "1&2".
    Result<std::string> k = Unescape(key, true);
    Result<std::string> v = Unescape(value, true);
    if (!k.ok() || !v.ok()) continue;
    pairs.emplace_back(std::move(k.value()), std::move(v.value()));
  }
  return QueryValues(std::move(pairs));
}

std::string Url::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    // For "[::1]:80" the ']' is at index 4, so the 3 characters from index 1 are taken: "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = Host;
  size_t from = 0;
  if (!h.empty() && h[0] == '[') {
    from = h.find(']');
    if (from == std::string_view::npos) return {};
  }
  size_t colon = h.rfind(':');
  // A last colon before the ']' is part of the address, so "[::1]" has no port.
  if (colon == std::string_view::npos || colon < from) return {};
  return std::string(h.substr(colon + 1));
}

Result<Url> ParseUrl(std::string_view raw) {
  auto fail = [&](const Error& why) { return Errorf("parse \"%.*s\": %s", int(raw.size()), raw.data(), why.c_str()); };
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(Error("invalid control character in URL"));
  }
  Url u;
  std::string_view body = raw;
  // The fragment goes first, so a '?' or '/' behind the '#' is not taken for a query or path.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    Result<std::string> frag = Unescape(raw.substr(hash + 1), false);
    if (!frag.ok()) return fail(frag.error());
    u.Fragment = std::move(frag.value());
    body = raw.substr(0, hash);
  }
  if (Error err = ParseWithoutFragment(body, u)) return fail(err);
  return u;
}

}  // namespace ax
