// A client of ClickHouse's HTTP interface over libcurl: one kept-alive
// connection, statements in the query string, data (rows, or a statement
// too long for a URL) in the request body, optionally gzip-compressed. The
// user and password go as HTTP basic authentication, never in the URL, so
// no message that names the request can show them.
#pragma once

#include <string>

#include "clickhouse_address.h"

namespace etabul::dump {

class ClickhouseHttp {
 public:
  explicit ClickhouseHttp(ClickhouseAddress address);
  ~ClickhouseHttp();
  ClickhouseHttp(const ClickhouseHttp&) = delete;
  ClickhouseHttp& operator=(const ClickhouseHttp&) = delete;

  // Runs a statement; *result gets the response body (TSV for a SELECT).
  // False, with error() set, when the server cannot be reached, refuses or
  // fails the statement.
  bool Query(const std::string& sql, std::string* result = nullptr);
  // INSERT ... FORMAT ... with the rows in data. settings: more URL
  // parameters ("insert_distributed_sync=1").
  bool Insert(const std::string& statement, const std::string& data,
              const std::string& settings = std::string());
  // Whether the server takes gzip-compressed request bodies; from then on
  // Insert compresses when it does.
  bool ProbeCompression();

  const std::string& error() const { return m_error; }
  const ClickhouseAddress& address() const { return m_address; }

 private:
  bool Post(const std::string& params, const std::string& body, bool gzip, std::string* result);

  ClickhouseAddress m_address;
  void* m_curl = nullptr;
  bool m_gzip = false;
  std::string m_compressed;
  std::string m_error;
};

}  // namespace etabul::dump
