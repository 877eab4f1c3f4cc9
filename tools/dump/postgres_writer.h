// Loads what was read into a PostgreSQL database through libpq: the tables of
// the SQLite loader (files, log_records, error_records) plus the views
// sessions_per_day and counter_totals. Each file is loaded in a transaction
// of its own, its records with COPY.
//
// Several loaders, on one machine or many, may load into one server at once.
// A file is keyed by its identity (LoadKey), not by its path. Each file's
// transaction first makes sure the file's row exists (an insert that does
// nothing on conflict) and then locks that row (SELECT ... FOR UPDATE), so
// loaders of the same file take turns while loaders of other files go on.
// Holding the lock, a loader reads what the last load took (record bytes and
// the header's CRC-32 for them): when the file's first bytes still give that
// CRC it copies only the records after them (files only grow); when the file
// starts differently (it was started afresh) it replaces the file's rows.
// The schema is created under a transaction-scoped advisory lock, so two
// first loaders do not race on it either.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "writers.h"

namespace etabul::dump {

// Whether this build has the PostgreSQL loader.
bool PostgresAvailable();

// Connects with a libpq connection string ("host=... dbname=..." or a
// postgresql:// URI) and creates the schema. Null, with *error set, when that
// fails or when this build has no libpq.
std::unique_ptr<Writer> MakePostgresWriter(const std::string& conninfo, std::ostream& out,
                                           std::ostream& err, std::string* error);

}  // namespace etabul::dump
