#include "clickhouse_http.h"

#include <curl/curl.h>
#include <zlib.h>

#include <cstdlib>
#include <mutex>

namespace etabul::dump {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

std::string PercentEncoded(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

size_t Collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The first line of a server's error text ("Code: 60, e.displayText() = ...").
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  if (line.size() > 400) line = line.substr(0, 400) + "...";
  return line;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// gzip at the fastest level: it costs less than the bytes it saves on a link.
bool Gzip(const std::string& in, std::string* out) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out->resize(deflateBound(&z, in.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
  z.avail_out = static_cast<uInt>(out->size());
  const int rc = deflate(&z, Z_FINISH);
  out->resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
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
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string info = authority.substr(0, at);
    const size_t colon = info.find(':');
    a.user = PercentDecoded(info.substr(0, colon));
    if (colon != std::string::npos) a.password = PercentDecoded(info.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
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
    const std::string key = pair.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : PercentDecoded(pair.substr(eq + 1));
    if (key == "database") {
      a.database = value;
    } else if (key == "user") {
      a.user = value;
    } else if (key == "password") {
      a.password = value;
    } else if (!pair.empty()) {
      a.extra += (a.extra.empty() ? "" : "&") + pair;
    }
    p = amp + 1;
  }
  if (a.user.empty()) a.user = Env("CLICKHOUSE_USER");
  if (a.password.empty()) a.password = Env("CLICKHOUSE_PASSWORD");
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

ClickhouseHttp::ClickhouseHttp(ClickhouseAddress address) : m_address(std::move(address)) {
  GlobalInit();
  m_curl = curl_easy_init();
}

ClickhouseHttp::~ClickhouseHttp() {
  if (m_curl) curl_easy_cleanup(static_cast<CURL*>(m_curl));
}

bool ClickhouseHttp::Post(const std::string& params, const std::string& body, bool gzip,
                          std::string* result) {
  CURL* curl = static_cast<CURL*>(m_curl);
  if (!curl) {
    m_error = "cannot start an HTTP client";
    return false;
  }
  const std::string url = m_address.base + "?database=" + PercentEncoded(m_address.database) +
                          (m_address.extra.empty() ? "" : "&" + m_address.extra) +
                          (params.empty() ? "" : "&" + params);
  std::string response;
  char curlError[CURL_ERROR_SIZE] = "";
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A server that stops answering mid-load: give up after a minute without
  // a byte moving rather than hang.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!m_address.user.empty() || !m_address.password.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME,
                     m_address.user.empty() ? "default" : m_address.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, m_address.password.c_str());
  }
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  headers = curl_slist_append(headers, "Expect:");
  if (gzip) headers = curl_slist_append(headers, "Content-Encoding: gzip");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    m_error = "cannot reach the server at " + m_address.host + ":" + m_address.port + ": " +
              (curlError[0] ? curlError : curl_easy_strerror(rc));
    return false;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    m_error = "the server at " + m_address.host + ":" + m_address.port + " answered " +
              std::to_string(status) + ": " + FirstLine(response);
    return false;
  }
  if (result) *result = std::move(response);
  return true;
}

bool ClickhouseHttp::Query(const std::string& sql, std::string* result) {
  // The statement in the body: no length limit, and nothing of it in a URL.
  return Post(std::string(), sql, false, result);
}

bool ClickhouseHttp::Insert(const std::string& statement, const std::string& data,
                            const std::string& settings) {
  const std::string params =
      "query=" + PercentEncoded(statement) + (settings.empty() ? "" : "&" + settings);
  if (m_gzip && Gzip(data, &m_compressed)) return Post(params, m_compressed, true, nullptr);
  return Post(params, data, false, nullptr);
}

bool ClickhouseHttp::ProbeCompression() {
  std::string probe;
  std::string result;
  m_gzip = Gzip("SELECT 1", &probe) && Post(std::string(), probe, true, &result) &&
           result.compare(0, 1, "1") == 0;
  return m_gzip;
}

}  // namespace etabul::dump
