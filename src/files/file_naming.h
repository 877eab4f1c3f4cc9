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

// The three kinds of slot. The kind chooses the file's extension ("error"
// for the errors slot), its folder and week suffix (the weekly snapshot
// slot) and the records' kind (error records in errors files).
enum class SlotKind { kStatistics, kErrors, kWeekly };

// The kind the slot flags of the interface name: weekly when bWeekly is 1,
// else errors when bErrors is non-zero.
inline SlotKind SlotKindOf(int bErrors, int bWeekly) {
  if (bWeekly == 1) return SlotKind::kWeekly;
  return bErrors != 0 ? SlotKind::kErrors : SlotKind::kStatistics;
}

// The path of the file a slot of that kind writes now, as above.
inline void BuildFileName(const ETabulContext& context, const char* folder, SlotKind kind,
                          char* path, size_t size) {
  ::BuildFileName(context, folder, kind == SlotKind::kErrors ? 1 : 0,
                  kind == SlotKind::kWeekly ? 1 : 0, path, size);
}

// The identity text whose digest names the files (84 characters for
// versions of the usual width).
std::string IdentityText(const ETabulContext& context);
}  // namespace etabul
