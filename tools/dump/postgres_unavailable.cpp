// Built in place of the PostgreSQL loader when libpq was not found.
#include "postgres_writer.h"

namespace etabul::dump {

bool PostgresAvailable() { return false; }

std::unique_ptr<Writer> MakePostgresWriter(const std::string& conninfo, std::ostream& out,
                                           std::ostream& err, std::string* error) {
  (void)conninfo;
  (void)out;
  (void)err;
  *error = "this etabul-dump was built without PostgreSQL (libpq)";
  return nullptr;
}

}  // namespace etabul::dump
