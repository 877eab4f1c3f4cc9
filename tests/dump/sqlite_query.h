// The rows a query gives, as one text the dump tests compare: fields joined
// by "|", each row ended by ";", NULL for a null field.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace etabul::testing {

inline std::string QueryRows(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string result;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      result += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    result += ";";
  }
  sqlite3_finalize(stmt);
  return result;
}

}  // namespace etabul::testing
