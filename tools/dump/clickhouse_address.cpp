/*
 * Cuts a ClickHouse URL into the parts a client needs and can put another host and port into an
 * address already parsed. Parsing goes from left to right, and each cut relies on the one before:
 * scheme, then authority with its user part, then path and parameters. The environment is asked
 * last, so it fills only a user or password that is still empty. The result grows in a local copy
 * and reaches the caller only on success, so a failed parse leaves *address as it was.
 */
#include "clickhouse_address.h"

#include <cstdlib>
#include <string_view>

namespace etabul::dump {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it stays as it is: "50%" is unchanged, while "a%2Fb" gives
// "a/b". A '+' becomes a space in user names and passwords too, so a literal plus must be written
// "%2B".
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

bool ParseClickhouseUrl(const std::string& url, ClickhouseAddress* address, std::string* error) {
  ClickhouseAddress a;
  const size_t scheme = url.find("://");
  const std::string name = scheme == std::string::npos ? "" : url.substr(0, scheme);
  if (name != "http" && name != "https") {
    *error = "the ClickHouse address is not an http:// or https:// URL";
    return false;
  }
  const size_t start = scheme + 3;
  size_t end = url.find_first_of("/?", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  // The last '@' splits, so a password may hold a bare '@'. A bare '/' or '?' would already have
  // ended the authority above.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string info = authority.substr(0, at);
    const size_t colon = info.find(':');
    a.user = PercentDecoded(info.substr(0, colon));
    if (colon != std::string::npos) a.password = PercentDecoded(info.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  // A colon counts as the port's only after any ']': "[::1]:9000" gives host "[::1]" and port
  // "9000", while the colons in "[::1]" alone belong to the host.
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    a.host = authority.substr(0, colon);
    a.port = authority.substr(colon + 1);
  } else {
    a.host = authority;
    a.port = name == "https" ? "8443" : "8123";
  }
  if (a.host.empty() || a.port.empty() ||
      a.port.find_first_not_of("0123456789") != std::string::npos) {
    *error = "the ClickHouse URL has no host or a bad port";
    return false;
  }
  std::string path = url.substr(end);
  const size_t question = path.find('?');
  const std::string params = question == std::string::npos ? "" : path.substr(question + 1);
  path = path.substr(0, question);
  a.database = "default";
  size_t p = 0;
  while (p < params.size()) {
    size_t amp = params.find('&', p);
    if (amp == std::string::npos) amp = params.size();
    const std::string pair = params.substr(p, amp - p);
    const size_t eq = pair.find('=');
    // Without '=', eq is npos and the whole pair is the key with an empty value. Keys are compared
    // undecoded.
    const std::string key = pair.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : PercentDecoded(pair.substr(eq + 1));
    if (key == "database") {
      a.database = value;
    } else if (key == "user") {
      a.user = value;
    } else if (key == "password") {
      a.password = value;
    } else if (!pair.empty()) {
      // Kept in its encoded form, because it goes into a request URL again.
      a.extra += (a.extra.empty() ? "" : "&") + pair;
    }
    p = amp + 1;
  }
  if (a.user.empty()) a.user = Env("CLICKHOUSE_USER");
  if (a.password.empty()) a.password = Env("CLICKHOUSE_PASSWORD");
  // "?database=" can empty the name again. This also makes the look at database[0] below valid.
  if (a.database.empty()) a.database = "default";
  // The name goes into statements as it is: a plain identifier only.
  if (a.database.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos ||
      (a.database[0] >= '0' && a.database[0] <= '9')) {
    *error = "the ClickHouse database name may hold only letters, digits and _";
    return false;
  }
  a.base = name + "://" + authority + (path.empty() ? "/" : path);
  *address = a;
  return true;
}

ClickhouseAddress WithHostPort(const ClickhouseAddress& address, const std::string& host,
                               const std::string& port) {
  ClickhouseAddress a = address;
  const size_t scheme = a.base.find("://");
  const size_t path = a.base.find('/', scheme + 3);
  const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  const std::string shown = ipv6 ? "[" + host + "]" : host;
  a.base = a.base.substr(0, scheme + 3) + shown + ":" + port +
           (path == std::string::npos ? "/" : a.base.substr(path));
  a.host = shown;
  a.port = port;
  return a;
}

}  // namespace etabul::dump
