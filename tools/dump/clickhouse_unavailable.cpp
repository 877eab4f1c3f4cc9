// Built in place of the ClickHouse loader when libcurl was not found.
#include "clickhouse_writer.h"

namespace etabul::dump {

bool ClickhouseAvailable() { return false; }

std::unique_ptr<Writer> MakeClickhouseWriter(const ClickhouseTarget& target, std::ostream& out,
                                             std::ostream& err, std::string* error) {
  (void)target;
  (void)out;
  (void)err;
  *error = "this etabul-dump was built without ClickHouse (libcurl)";
  return nullptr;
}

}  // namespace etabul::dump
