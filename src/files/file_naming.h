// Log file names: number and code in clear, an MD5 digest of the
// application's GUID, version and database id, and for the weekly slot the
// current year and week.
#pragma once

#include <cstddef>
#include <string>

#include "ETabul.h"

// Writes the NUL-terminated path of the slot's file into path (capacity size).
// A path that does not fit leaves path empty: the caller's write then fails.
void BuildFileName(const ETabulContext& context, const char* folder, int bErrors, int bWeekly,
                   char* path, size_t size);

namespace etabul {
// The identity text whose digest names the files (84 characters for
// versions of the usual width).
std::string IdentityText(const ETabulContext& context);
}  // namespace etabul
