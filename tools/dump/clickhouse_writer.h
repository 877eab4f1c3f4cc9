// Loads what was read into ClickHouse over its HTTP interface: the tables
// files, log_records and error_records and the views sessions_per_day,
// counter_totals and errors_per_version (see clickhouse_rows.h), on one
// server or, given a cluster, on every shard with Distributed tables over
// them. Records go in RowBinary, in blocks of at most kClickhouseBlockBytes,
// gzip-compressed when the server takes it, unless it is addressed as this
// machine (localhost, 127.0.0.1, ::1), where compressing costs more than it
// saves.
//
// ClickHouse has no transactions, so a load is made safe to repeat instead.
// Each block is one INSERT, which the server writes whole or not at all, and
// a file's blocks go in file order, so what a load that broke off left of a
// file is always a run of its first records. Before a file is loaded, the
// loader asks the files table what the last finished load took (bytes and
// CRC-32), decides as the other loaders do whether the file grew, is
// unchanged or started afresh, and then asks the records table how far this
// generation of the file got; it sends only the records after that. The
// file's row is written after its records. A record sent twice all the same
// (two loaders at once) has the same key, and the ReplacingMergeTree keeps
// one. Rows of a file's earlier generation are deleted after its new rows
// are in; the views read only the generation the files table names.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "writers.h"

namespace etabul::dump {

// Records sent in one INSERT: bounds the loader's memory.
constexpr size_t kClickhouseBlockBytes = size_t{8} << 20;

// Whether this build has the ClickHouse loader (libcurl).
bool ClickhouseAvailable();

struct ClickhouseTarget {
  std::string url;      // http://[user[:password]@]host:port/?database=NAME
  std::string cluster;  // empty: one server
  // The shards' HTTP URLs when they are not each shard's host at the URL's
  // port (several servers on one host); in the cluster's shard order.
  std::vector<std::string> shards;
};

// Connects, checks the server, creates the schema where it is missing. Null,
// with *error set (never holding the password), when that fails or when
// this build has no libcurl.
std::unique_ptr<Writer> MakeClickhouseWriter(const ClickhouseTarget& target, std::ostream& out,
                                             std::ostream& err, std::string* error);

}  // namespace etabul::dump
