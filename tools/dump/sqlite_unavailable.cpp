// Built in place of the SQLite loader when SQLite was not found.
#include "writers.h"

namespace etabul::dump {

bool SqliteAvailable() { return false; }

std::unique_ptr<Writer> MakeSqliteWriter(const std::string& database, std::ostream& out,
                                         std::ostream& err, bool progress, std::string* error) {
  (void)database;
  (void)out;
  (void)err;
  (void)progress;
  *error = "this etabul-dump was built without SQLite";
  return nullptr;
}

}  // namespace etabul::dump
