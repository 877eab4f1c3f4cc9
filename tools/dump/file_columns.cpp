/*
 * Describes the files table and builds one row of it from a file that was read. FileColumns holds
 * the names and types, and FileRow appends values strictly by position, so the two lists must
 * change together. Each branch of FileRow has to append as many values as its alternative, with
 * nulls for what the file could not tell; otherwise the later values move under wrong columns.
 */
#include "file_columns.h"

#include "dump_format.h"
#include "load_decision.h"
#include "writers.h"

namespace etabul::dump {

const std::vector<FileColumn>& FileColumns() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::vector<FileColumn> kColumns = {
      {"path", ColumnType::kText},
      {"kind", ColumnType::kText},
      {"verified", ColumnType::kBoolean},
      {"problems", ColumnType::kText},
      {"size", ColumnType::kInteger},
      {"records", ColumnType::kInteger},
      {"stray_bytes", ColumnType::kInteger},
      {"id_number", ColumnType::kText},
      {"id_code", ColumnType::kText},
      {"week", ColumnType::kText},
      {"version", ColumnType::kInteger},
      {"record_bytes", ColumnType::kInteger},
      {"crc", ColumnType::kInteger},
      {"crc_computed", ColumnType::kInteger},
      {"id_number_digest", ColumnType::kText},
      {"id_code_digest", ColumnType::kText},
      {"application", ColumnType::kText},
      {"app_version", ColumnType::kText},
      {"database_id", ColumnType::kText},
      {"info1", ColumnType::kInteger},
      {"info2", ColumnType::kInteger},
      {"info3", ColumnType::kInteger},
      {"info4", ColumnType::kInteger},
      {"info5", ColumnType::kInteger},
      {"info6", ColumnType::kInteger},
      {"info7", ColumnType::kInteger},
      {"info7_date", ColumnType::kDate},
      {"info8", ColumnType::kInteger},
      {"info9", ColumnType::kInteger},
      {"info10", ColumnType::kInteger},
      {"loaded_bytes", ColumnType::kInteger},
      {"loaded_crc", ColumnType::kInteger},
  };
  return kColumns;
}

std::vector<ColumnValue> FileRow(const LogFile& file) {
  std::vector<ColumnValue> row;
  row.reserve(FileColumns().size());
  const auto text = [&row](std::string value) {
    ColumnValue v;
    v.null = false;
    // Texts pass through DatabaseText here, in one place, so the callers below can hand over paths
    // and names as they are.
    v.text = DatabaseText(value);
    row.push_back(std::move(v));
  };
  const auto number = [&row](long long value) {
    ColumnValue v;
    v.null = false;
    v.number = value;
    row.push_back(v);
  };
  const auto null = [&row](int n) {
    // A default ColumnValue is null, so an empty element is enough.
    for (int i = 0; i < n; ++i) row.emplace_back();
  };
  const bool known = file.KnownFormat();
  text(file.path);
  // An empty file has no header, but its kind is still given. A file with content in an unknown
  // format gets null.
  if (known || file.empty) {
    text(KindText(file));
  } else {
    null(1);
  }
  number(file.Verified() ? 1 : 0);
  // An empty file's verdict comes first, then one line per problem with its byte offset. No text
  // at all becomes null rather than an empty string.
  std::string problems;
  if (file.empty) problems = Verdict(file);
  for (const Problem& p : file.problems) {
    if (!problems.empty()) problems += "\n";
    problems += "at byte " + std::to_string(p.offset) + ": " + p.message;
  }
  if (problems.empty()) {
    null(1);
  } else {
    text(problems);
  }
  number(static_cast<long long>(file.fileSize));
  number(static_cast<long long>(file.RecordCount()));
  number(static_cast<long long>(file.strayBytes));
  const FileIdentity& name = file.identity;
  if (name.named) {
    text(name.number);
    text(name.code);
    if (name.week.empty()) {
      null(1);
    } else {
      text(name.week);
    }
  } else {
    // Stands for id_number, id_code and week.
    null(3);
  }
  // The version is kept even when the format is unknown, as long as the header was read.
  if (file.headerRead) {
    number(file.header.version);
  } else {
    null(1);
  }
  if (known) {
    const FileHeader& h = file.header;
    number(h.recordBytes);
    number(h.crc);
    // Null here means that the CRC was not computed, which differs from a computed value of 0.
    if (file.crcChecked) {
      number(file.computedCrc);
    } else {
      null(1);
    }
    text(Hex(h.idNumberDigest, 16));
    text(Hex(h.idCodeDigest, 16));
    text(GuidText(h.application));
    text(VersionText(h.appVersion));
    text(Hex(h.databaseId, 16));
    number(h.info1);
    number(h.info2);
    number(h.info3);
    number(h.info4);
    number(h.info5);
    number(h.info6);
    number(h.info7);
    // Zero stands for no date; converted, it would read as 2000-01-01.
    if (h.info7 != 0) {
      text(IsoDate(h.info7));
    } else {
      null(1);
    }
    number(h.info8);
    number(h.info9);
    number(h.info10);
  } else {
    // Covers record_bytes to info10: eight values up to database_id, seven for info1 to info7,
    // then info7_date and info8 to info10. A new header column changes this count.
    null(19);
  }
  // Only a file that verified can be continued by a later load; any other
  // is loaded whole again next time.
  if (known && file.Verified()) {
    number(file.header.recordBytes);
    number(file.header.crc);
  } else {
    number(0);
    null(1);
  }
  return row;
}

}  // namespace etabul::dump
