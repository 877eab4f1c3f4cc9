// Where the ClickHouse loader loads: a server's HTTP address, its database
// and the user's name and password, parsed from a URL and the environment.
#pragma once

#include <string>

namespace etabul::dump {

// Where to load: http(s)://[user[:password]@]host:port/[?database=NAME&...].
struct ClickhouseAddress {
  std::string base;      // scheme://host:port/ without user or password
  std::string database;  // "default" when the URL names none
  std::string user;      // from the URL, else CLICKHOUSE_USER
  std::string password;  // from the URL, else CLICKHOUSE_PASSWORD
  std::string host;
  std::string port;
  std::string extra;  // the URL's other parameters, passed on ("a=1&b=2")
};

// False, with *error (which never holds the password), when url is not an
// http(s) URL of that form.
bool ParseClickhouseUrl(const std::string& url, ClickhouseAddress* address, std::string* error);

// The same address with another host and port (a shard of a cluster).
ClickhouseAddress WithHostPort(const ClickhouseAddress& address, const std::string& host,
                               const std::string& port);

}  // namespace etabul::dump
