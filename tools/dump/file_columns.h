// The files table's columns and one file's values for them, the same for
// every database loader: each binds the values in this order under these
// names, so that a file's row says the same in SQLite, PostgreSQL and any
// other database. The record tables' columns are each loader's own (their
// rows go by the loader's bulk path).
#pragma once

#include <string>
#include <vector>

#include "log_reader.h"

namespace etabul::dump {

enum class ColumnType {
  kText,     // valid UTF-8 (DatabaseText)
  kInteger,  // fits 64 bits
  kBoolean,  // 0 or 1
  kDate,     // ISO 8601 text, 2016-03-14T12:34:56, local wall-clock time
};

struct FileColumn {
  const char* name;
  ColumnType type;
};

// The columns after identity_key, in their order: path, kind, verified,
// problems, size, records, ..., loaded_bytes, loaded_crc.
const std::vector<FileColumn>& FileColumns();

struct ColumnValue {
  bool null = true;
  long long number = 0;  // kInteger, kBoolean
  std::string text;      // kText, kDate
};

// One value per FileColumns() entry for a file. loaded_bytes and loaded_crc
// are what a later load may continue from: the record bytes and CRC of a
// file that verified, else 0 and null.
std::vector<ColumnValue> FileRow(const LogFile& file);

}  // namespace etabul::dump
