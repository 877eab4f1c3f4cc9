// What the ClickHouse loader sends, without the server: the schema (tables
// and views, on one server or on every shard of a cluster with Distributed
// tables over them) and the rows in RowBinary, ClickHouse's plain binary
// row format (little-endian numbers, strings as a LEB128 length and their
// bytes, a Nullable as a 0/1 byte before its value). Kept apart from the
// HTTP client so that it builds and is tested everywhere.
//
// A record's key is (identity_key, generation, record_offset). The
// generation names one start of a file: the CRC-32 of its header and first
// record, so a file started afresh gets new rows while another copy of the
// same file, or a load that is repeated, finds its rows again. The views
// read the generation that the files table holds last for each file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log_reader.h"

namespace etabul::dump {

// A text as a ClickHouse string literal: quotes and backslash escaped, every
// byte outside printable ASCII as \xNN, so any bytes are safe in a statement.
std::string ClickhouseQuote(std::string_view text);

// The statements that make the schema, each safe to run again. With a
// cluster, the tables hold the data on each shard under a _local name and
// files, log_records and error_records are Distributed tables over them,
// sharded by machine; the statements are run on every shard.
std::vector<std::string> ClickhouseSchema(const std::string& cluster);

// The table a load inserts into and the one it deletes from.
std::string ClickhouseTable(const char* name, bool local, bool cluster);

// Who wrote a file, as the shards split the fleet: number_code from its
// name, or its path when the name has none (valid UTF-8, as a text column
// keeps it).
std::string MachineOf(const LogFile& file);

// The generation of a file: the CRC-32 of its header and its first record,
// which stay as they are while the file grows and change when it is started
// afresh. 0 for a file whose header is not of a known format or cannot be
// read again.
uint32_t ClickhouseGeneration(const LogFile& file);

// What the files table keeps of a load.
struct ClickhouseLoad {
  std::string key;
  uint32_t generation = 0;
  uint64_t loadedBytes = 0;
  uint32_t loadedCrc = 0;
  bool hasCrc = false;
  uint64_t updated = 0;   // the row with the largest is the file's
  uint32_t loadedAt = 0;  // Unix time
};

// One row of each table.
void AppendClickhouseFileRow(std::string* out, const LogFile& file, const ClickhouseLoad& load);
void AppendClickhouseLogRow(std::string* out, const std::string& key, uint32_t generation,
                            const std::string& machine, const LogRecord& r);
void AppendClickhouseErrorRow(std::string* out, const std::string& key, uint32_t generation,
                              const std::string& machine, const ErrorRecord& r);

// The columns the rows fill, in their order.
extern const char kClickhouseFileColumns[];
extern const char kClickhouseLogColumns[];
extern const char kClickhouseErrorColumns[];

}  // namespace etabul::dump
