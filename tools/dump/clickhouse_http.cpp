/*
 * Sends statements and rows to one server through a single curl handle, which is reused so that
 * its connection can stay open. Query puts the SQL into the request body; Insert needs the body
 * for rows and moves the statement into the URL. Both end in Post, which turns a transport error
 * or a status other than 200 into m_error. Insert sends plain bytes until ProbeCompression has
 * succeeded. The handle, the compression buffer and the error text are shared without a lock, so
 * calls on one object must not overlap.
 */
#include "clickhouse_http.h"

#include <curl/curl.h>
#include <zlib.h>

#include <mutex>

namespace etabul::dump {

namespace {

// The unsigned copy keeps bytes from 0x80 up from giving a negative index into kHex: 0xC3 becomes
// "%C3". The reserve covers the worst case of three characters per byte.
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

// curl may call this several times for one response, so it appends. Returning any other count than
// it was given would make curl abort the transfer.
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

// curl's global setup must come before the first handle; call_once keeps clients made on several
// threads from running it twice.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// gzip at the fastest level: it costs less than the bytes it saves on a link.
bool Gzip(const std::string& in, std::string* out) {
  z_stream z{};
  // 15 is the largest window, and the added 16 asks zlib for a gzip wrapper instead of its own.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // With room for the worst case, one deflate call with Z_FINISH can take all the input. The
  // string is cut to the bytes written afterwards.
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

ClickhouseHttp::ClickhouseHttp(ClickhouseAddress address) : m_address(std::move(address)) {
  GlobalInit();
  // A null handle is not reported here; Post checks for it and fails with a message.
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
  // Drops the options of the last call, among them pointers to its freed header list and its local
  // error buffer, but keeps the live connection.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl keeps only the pointer, so body must live until the transfer ends. The explicit size
  // matters because gzip data can hold zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  // Keeps curl from using signals for timeouts, which would disturb a program with threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A server that stops answering mid-load: give up after a minute without
  // a byte moving rather than hang.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  // A password alone is sent with the user "default"; with neither set, no authentication header
  // goes out.
  if (!m_address.user.empty() || !m_address.password.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME,
                     m_address.user.empty() ? "default" : m_address.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, m_address.password.c_str());
  }
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  // An empty Expect header stops curl from asking for "100 Continue" and waiting for it before a
  // large body.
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
  // *result is written only on success; after a failure it still holds what the caller had in it.
  if (result) *result = std::move(response);
  return true;
}

bool ClickhouseHttp::Query(const std::string& sql, std::string* result) {
  // The statement in the body: no length limit, and nothing of it in a URL.
  return Post(std::string(), sql, false, result);
}

bool ClickhouseHttp::Insert(const std::string& statement, const std::string& data,
                            const std::string& settings) {
  // settings is joined as it is and must already be URL-encoded.
  const std::string params =
      "query=" + PercentEncoded(statement) + (settings.empty() ? "" : "&" + settings);
  // If compression fails, the rows go out plain. m_compressed is a member so that its memory can
  // serve the next insert.
  if (m_gzip && Gzip(data, &m_compressed)) return Post(params, m_compressed, true, nullptr);
  return Post(params, data, false, nullptr);
}

// Sends a tiny compressed statement and expects its answer, "1". A server that ignored
// Content-Encoding would read the gzip bytes as SQL and fail. A failed probe turns compression off
// and can leave its message in error().
bool ClickhouseHttp::ProbeCompression() {
  std::string probe;
  std::string result;
  m_gzip = Gzip("SELECT 1", &probe) && Post(std::string(), probe, true, &result) &&
           result.compare(0, 1, "1") == 0;
  return m_gzip;
}

}  // namespace etabul::dump
